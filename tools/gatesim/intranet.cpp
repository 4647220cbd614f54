#include "tools/gatesim/intranet.hpp"


#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"
#include "tools/gatesim/content.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/lwip.hpp"

namespace tools::gatesim {

namespace {

constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr uint64_t kMaxDownload = uint64_t(1) << 40;
constexpr int kPollInterval = 2;         // in the stack's coarse ticks of 500 ms
constexpr int kIdleTicks = 240;          // two minutes without traffic closes a connection

rt::IP ip_of(const ip_addr_t& a) { return rt::IP::v4(uint32_t(lwip_ntohl(ip_2_ip4(&a)->addr))); }

ip_addr_t lwip_addr(rt::IP a) {
  ip_addr_t out;
  auto b = a.as4();
  IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  return out;
}

std::string index_page(const std::string& client, const std::string& host) {
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Demo intranet</title></head>\n<body>\n"
      "<h1>Welcome to the demo intranet</h1>\n"
      "<p>This page comes from the local gateway simulator, through the VPN tunnel.</p>\n"
      "<p>Host: {}<br>Your tunnel address: {}</p>\n"
      "<p>Try <a href=\"/download/1048576\">/download/1048576</a> for a megabyte of test data.</p>\n"
      "</body>\n</html>\n",
      host.empty() ? "(none)" : host, client);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Web server

struct WebConn {
  tcp_pcb* pcb = nullptr;
  std::string in;           // request bytes not handled yet
  // The response being sent: head and a static body, or a pattern body.
  std::string head, body;
  size_t head_off = 0, body_off = 0;
  uint64_t pattern_len = 0, pattern_off = 0;
  bool responding = false;
  bool close_after = false;
  // An upload being received.
  bool uploading = false;
  uint64_t upload_left = 0, upload_got = 0, upload_bad = UINT64_MAX;
  std::string upload_version;
  bool upload_close = false;
  int idle = 0;
};

struct WebServer::Impl {
  Events* events = nullptr;
  tcp_pcb* listener = nullptr;
  std::unordered_map<WebConn*, std::unique_ptr<WebConn>> conns;

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t on_sent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t on_poll(void* arg, tcp_pcb* pcb);
  static void on_err(void* arg, err_t err);

  // Detaches and forgets the connection; the pcb is closed (or aborted when closing fails).
  // Returns ERR_ABRT when it had to abort, which a recv callback must pass on.
  err_t finish(WebConn* c);
  // Handles buffered requests and sends what fits; returns ERR_ABRT when `c` is gone.
  err_t work(WebConn* c);
  void start_response(WebConn* c, int status, std::string_view ctype, std::string body, bool close,
                      uint64_t pattern_len = 0, bool head_only = false);
  // false when the request cannot be parsed (the connection is then closed).
  bool handle_request(WebConn* c, std::string_view head);
  void take_upload(WebConn* c, const uint8_t* data, size_t len);
  void send_more(WebConn* c);
};

// The impl pointer travels as the pcb's arg together with the connection.
struct ConnArg {
  WebServer::Impl* srv;
  WebConn* conn;
};

err_t WebServer::Impl::finish(WebConn* c) {
  tcp_pcb* pcb = c->pcb;
  err_t ret = ERR_OK;
  if (pcb) {
    auto* arg = static_cast<ConnArg*>(pcb->callback_arg);
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    delete arg;
    if (tcp_close(pcb) != ERR_OK) {
      tcp_abort(pcb);
      ret = ERR_ABRT;
    }
  }
  conns.erase(c);
  return ret;
}

void WebServer::Impl::start_response(WebConn* c, int status, std::string_view ctype, std::string body, bool close,
                                     uint64_t pattern_len, bool head_only) {
  std::string reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found"
                     : status == 405 ? "Method Not Allowed" : status == 431 ? "Request Header Fields Too Large"
                                                                            : "Error";
  uint64_t len = pattern_len ? pattern_len : body.size();
  c->head = fmt::format("HTTP/1.1 {} {}\r\nServer: tarnwick-gatesim\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                        "Connection: {}\r\n\r\n",
                        status, reason, ctype, len, close ? "close" : "keep-alive");
  c->head_off = 0;
  c->body = head_only ? std::string() : std::move(body);
  c->body_off = 0;
  c->pattern_len = head_only ? 0 : pattern_len;
  c->pattern_off = 0;
  c->responding = true;
  c->close_after = close;
}

bool WebServer::Impl::handle_request(WebConn* c, std::string_view head) {
  auto lines = rt::split_any(head, "\r\n");
  if (lines.empty()) return false;
  auto parts = rt::split_any(lines[0], " ");
  if (parts.size() != 3 || !rt::has_prefix(parts[2], "HTTP/1.")) return false;
  const std::string &method = parts[0], &target = parts[1], &version = parts[2];
  std::string host, connection;
  uint64_t content_length = 0;
  bool has_length = false;
  for (size_t i = 1; i < lines.size(); i++) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) return false;
    auto k = rt::to_lower(rt::trim(lines[i].substr(0, colon)));
    auto v = rt::trim(lines[i].substr(colon + 1));
    if (k == "host") host = v;
    if (k == "connection") connection = rt::to_lower(v);
    if (k == "transfer-encoding") return false;
    if (k == "content-length") {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), content_length);
      if (ec != std::errc() || end != v.data() + v.size()) return false;
      has_length = true;
    }
  }
  bool close = version == "HTTP/1.0" ? connection.find("keep-alive") == std::string::npos
                                     : connection.find("close") != std::string::npos;
  std::string path = target.substr(0, target.find('?'));
  // Proxies send the absolute form; the path is what counts.
  if (rt::has_prefix(path, "http://")) {
    auto slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  std::string client = ip_of(c->pcb->remote_ip).text();
  bool head_only = method == "HEAD";

  auto done = [&](int status) {
    if (events) events->emitf("http {} {} {} client={}", method, path, status, client);
  };

  if (method == "POST" && path == "/upload") {
    if (!has_length) {
      start_response(c, 400, "text/plain", "Content-Length required\n", true);
      done(400);
      return true;
    }
    c->uploading = true;
    c->upload_left = content_length;
    c->upload_got = 0;
    c->upload_bad = UINT64_MAX;
    c->upload_version = version;
    c->upload_close = close;
    if (content_length == 0) take_upload(c, nullptr, 0);
    return true;
  }
  if (has_length && content_length > 0) {
    // Bodies are only expected by /upload; anything else would desynchronise the stream.
    start_response(c, 400, "text/plain", "unexpected request body\n", true);
    done(400);
    return true;
  }
  if (method != "GET" && method != "HEAD") {
    start_response(c, 405, "text/plain", "method not allowed\n", close);
    done(405);
    return true;
  }
  if (path == "/" || path == "/index.html") {
    start_response(c, 200, "text/html; charset=utf-8", index_page(client, host), close, 0, head_only);
    done(200);
    return true;
  }
  if (rt::has_prefix(path, "/download/")) {
    auto n = std::string_view(path).substr(10);
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), len);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || len > kMaxDownload) {
      start_response(c, 400, "text/plain", "bad size\n", close);
      done(400);
      return true;
    }
    start_response(c, 200, "application/octet-stream", "", close, len, head_only);
    done(200);
    return true;
  }
  start_response(c, 404, "text/plain", "not found\n", close, 0, head_only);
  done(404);
  return true;
}

void WebServer::Impl::take_upload(WebConn* c, const uint8_t* data, size_t len) {
  size_t n = len < c->upload_left ? len : size_t(c->upload_left);
  if (c->upload_bad == UINT64_MAX) {
    size_t at = ContentPattern::get().mismatch(c->upload_got, std::span<const uint8_t>(data, n));
    if (at < n) c->upload_bad = c->upload_got + at;
  }
  c->upload_got += n;
  c->upload_left -= n;
  if (c->upload_left == 0) {
    c->uploading = false;
    std::string body = c->upload_bad == UINT64_MAX
                           ? fmt::format("received {} bytes, pattern ok\n", c->upload_got)
                           : fmt::format("received {} bytes, pattern mismatch at offset {}\n", c->upload_got,
                                         c->upload_bad);
    start_response(c, 200, "text/plain", body, c->upload_close);
    if (events)
      events->emitf("http POST /upload 200 client={} bytes={} {}", ip_of(c->pcb->remote_ip).text(), c->upload_got,
                    c->upload_bad == UINT64_MAX ? "pattern-ok" : "pattern-mismatch");
  }
  // Bytes past the body belong to the next request.
  if (n < len) c->in.append(reinterpret_cast<const char*>(data + n), len - n);
}

void WebServer::Impl::send_more(WebConn* c) {
  tcp_pcb* pcb = c->pcb;
  for (;;) {
    size_t room = tcp_sndbuf(pcb);
    if (room == 0) break;
    const void* ptr = nullptr;
    size_t n = 0;
    size_t* advance = nullptr;
    uint64_t* advance64 = nullptr;
    bool more = false;
    // The pattern lives for the whole program, so it needs no copy (lwIP still copies when
    // it builds single-pbuf segments); the head and static bodies change between responses.
    u8_t copy = TCP_WRITE_FLAG_COPY;
    if (c->head_off < c->head.size()) {
      n = std::min(room, c->head.size() - c->head_off);
      ptr = c->head.data() + c->head_off;
      advance = &c->head_off;
      more = c->head_off + n < c->head.size() || !c->body.empty() || c->pattern_len > 0;
    } else if (c->body_off < c->body.size()) {
      n = std::min(room, c->body.size() - c->body_off);
      ptr = c->body.data() + c->body_off;
      advance = &c->body_off;
    } else if (c->pattern_off < c->pattern_len) {
      uint64_t left = c->pattern_len - c->pattern_off;
      n = size_t(std::min<uint64_t>({uint64_t(room), left, uint64_t(0xFFFF)}));
      ptr = ContentPattern::get().at(c->pattern_off);
      advance64 = &c->pattern_off;
      more = n < left;
      copy = 0;
    } else {
      break;
    }
    if (tcp_write(pcb, ptr, u16_t(n), u8_t((more ? TCP_WRITE_FLAG_MORE : 0) | copy)) != ERR_OK) break;
    if (advance) *advance += n;
    if (advance64) *advance64 += n;
  }
  tcp_output(pcb);
}

err_t WebServer::Impl::work(WebConn* c) {
  for (int guard = 0; guard < 1000; guard++) {
    if (c->responding) {
      send_more(c);
      bool all_queued = c->head_off >= c->head.size() && c->body_off >= c->body.size() &&
                        c->pattern_off >= c->pattern_len;
      if (!all_queued) return ERR_OK;
      c->responding = false;
      c->head.clear();
      c->body.clear();
      if (c->close_after) return finish(c);
      continue;
    }
    if (c->uploading) {
      if (c->in.empty()) return ERR_OK;
      std::string pending;
      pending.swap(c->in);
      take_upload(c, reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
      continue;
    }
    auto end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->in.size() > kMaxRequestHead) {
        start_response(c, 431, "text/plain", "request head too large\n", true);
        continue;
      }
      return ERR_OK;
    }
    std::string head = c->in.substr(0, end);
    c->in.erase(0, end + 4);
    if (!handle_request(c, head)) {
      start_response(c, 400, "text/plain", "bad request\n", true);
      c->in.clear();
    }
  }
  return ERR_OK;
}

err_t WebServer::Impl::on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<Impl*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto conn = std::make_unique<WebConn>();
  conn->pcb = pcb;
  WebConn* c = conn.get();
  self->conns.emplace(c, std::move(conn));
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, new ConnArg{self, c});
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  tcp_poll(pcb, on_poll, kPollInterval);
  return ERR_OK;
}

err_t WebServer::Impl::on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  Impl* self = a->srv;
  WebConn* c = a->conn;
  if (p == nullptr || err != ERR_OK) {
    if (p) pbuf_free(p);
    return self->finish(c);  // the client is done sending; nothing more to answer
  }
  c->idle = 0;
  tcp_recved(pcb, p->tot_len);
  for (pbuf* q = p; q; q = q->next) {
    auto* data = static_cast<const uint8_t*>(q->payload);
    if (c->uploading && c->in.empty())
      self->take_upload(c, data, q->len);
    else
      c->in.append(reinterpret_cast<const char*>(data), q->len);
  }
  pbuf_free(p);
  if (c->in.size() > 4 * kMaxRequestHead) {
    // A client that keeps sending without reading the answers.
    return self->finish(c);
  }
  return self->work(c);
}

err_t WebServer::Impl::on_sent(void* arg, tcp_pcb*, u16_t) {
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) return ERR_OK;
  a->conn->idle = 0;
  return a->srv->work(a->conn);
}

err_t WebServer::Impl::on_poll(void* arg, tcp_pcb*) {
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) return ERR_OK;
  WebConn* c = a->conn;
  if (++c->idle > kIdleTicks / kPollInterval) return a->srv->finish(c);
  return a->srv->work(c);
}

void WebServer::Impl::on_err(void* arg, err_t) {
  // The pcb is already gone.
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) return;
  a->conn->pcb = nullptr;
  a->srv->conns.erase(a->conn);
  delete a;
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

rt::Result<std::unique_ptr<WebServer>> WebServer::start(rt::IP addr, uint16_t port, Events* events) {
  auto impl = std::make_unique<Impl>();
  impl->events = events;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return rt::fail(rt::Error("web: cannot allocate a pcb"));
  ip_addr_t a = lwip_addr(addr);
  if (err_t e = tcp_bind(pcb, &a, port); e != ERR_OK) {
    tcp_close(pcb);
    return rt::fail(rt::errorf("web: bind {}:{}: lwip error {}", addr.text(), port, int(e)));
  }
  err_t e = ERR_OK;
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, 64, &e);
  if (!l) {
    tcp_close(pcb);
    return rt::fail(rt::errorf("web: listen: lwip error {}", int(e)));
  }
  impl->listener = l;
  tcp_arg(l, impl.get());
  tcp_accept(l, Impl::on_accept);
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

WebServer::~WebServer() {
  if (!impl_) return;
  if (impl_->listener) {
    tcp_arg(impl_->listener, nullptr);
    tcp_accept(impl_->listener, nullptr);
    tcp_close(impl_->listener);
  }
  while (!impl_->conns.empty()) {
    WebConn* c = impl_->conns.begin()->first;
    if (c->pcb) {
      auto* a = static_cast<ConnArg*>(c->pcb->callback_arg);
      tcp_arg(c->pcb, nullptr);
      tcp_err(c->pcb, nullptr);
      delete a;
      tcp_abort(c->pcb);
      c->pcb = nullptr;
    }
    impl_->conns.erase(c);
  }
}

// ---------------------------------------------------------------------------------------
// Name server

struct DnsServer::Impl {
  udp_pcb* pcb = nullptr;
  DnsZone zone;
  Events* events = nullptr;

  static void on_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<uint8_t> q(p->tot_len);
    pbuf_copy_partial(p, q.data(), p->tot_len, 0);
    pbuf_free(p);
    auto reply = dns_answer(q, self->zone);
    if (!reply) return;
    if (self->events) {
      std::string name;
      int rcode = (*reply)[3] & 0x0f;
      // The echoed question name, for the log.
      for (size_t at = 12; at < reply->size() && (*reply)[at] != 0 && (*reply)[3] != 0xff;) {
        size_t len = (*reply)[at];
        if (at + 1 + len > reply->size()) break;
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(reply->data() + at + 1), len);
        at += 1 + len;
      }
      self->events->emitf("dns query name={} rcode={} answers={} client={}", name.empty() ? "-" : rt::to_lower(name),
                          rcode, ((*reply)[6] << 8) | (*reply)[7], ip_of(*addr).text());
    }
    pbuf* out = pbuf_alloc(PBUF_TRANSPORT, u16_t(reply->size()), PBUF_RAM);
    if (!out) return;
    pbuf_take(out, reply->data(), u16_t(reply->size()));
    udp_sendto(pcb, out, addr, port);
    pbuf_free(out);
  }
};

DnsServer::DnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

rt::Result<std::unique_ptr<DnsServer>> DnsServer::start(rt::IP addr, uint16_t port, DnsZone zone, Events* events) {
  auto impl = std::make_unique<Impl>();
  impl->zone = std::move(zone);
  impl->events = events;
  impl->pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!impl->pcb) return rt::fail(rt::Error("dns: cannot allocate a pcb"));
  ip_addr_t a = lwip_addr(addr);
  if (err_t e = udp_bind(impl->pcb, &a, port); e != ERR_OK) {
    udp_remove(impl->pcb);
    return rt::fail(rt::errorf("dns: bind {}:{}: lwip error {}", addr.text(), port, int(e)));
  }
  udp_recv(impl->pcb, Impl::on_recv, impl.get());
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(impl)));
}

DnsServer::~DnsServer() {
  if (impl_ && impl_->pcb) udp_remove(impl_->pcb);
}

}  // namespace tools::gatesim
