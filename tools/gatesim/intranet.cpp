/*
 * Serves the simulated intranet's web site and name server through the in-process stack's raw
 * callback API. Each accepted TCP connection gets a WebConn owned by Impl::Conns and reached from
 * callbacks through a heap ConnArg set as the pcb's arg. Received bytes collect in In; Work cuts
 * out request heads for HandleRequest, which starts a response or an upload, and SendMore feeds
 * the head, a static body or the content pattern into the send buffer as OnSent and OnPoll report
 * room. Finish, OnErr and the destructor are the paths that forget a connection. The name server
 * copies each datagram, answers it from the zone and logs the question.
 */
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

// A buffered head longer than this with no blank line gets 431; OnRecv drops a connection whose
// unhandled input passes four times this.
constexpr size_t MaxRequestHead = 16 * 1024;
// 2^40 bytes is the largest n accepted by /download/<n>.
constexpr uint64_t MaxDownload = uint64_t(1) << 40;
constexpr int PollInterval = 2;         // in the stack's coarse ticks of 500 ms
// OnPoll compares against IdleTicks / PollInterval = 120 polls, each of two ticks, so one second
// apart.
constexpr int IdleTicks = 240;          // two minutes without traffic closes a connection

// Turns the stack's network-order IPv4 address into a host-order rt::IP.
rt::IP IpOf(const ip_addr_t& a) { return rt::IP::v4(uint32_t(lwip_ntohl(ip_2_ip4(&a)->addr))); }

ip_addr_t LwipAddr(rt::IP a) {
  ip_addr_t out;
  auto b = a.as4();
  IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  return out;
}

// An empty Host header shows as "(none)".
std::string IndexPage(const std::string& client, const std::string& host) {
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
  // Null once OnErr or the destructor has seen the pcb go; Finish then only erases the connection.
  tcp_pcb* Pcb = nullptr;
  std::string In;           // request bytes not handled yet
  // The response being sent: head and a static body, or a pattern body.
  std::string Head, Body;
  // Offsets of the next byte not yet handed to tcp_write, not of bytes acknowledged.
  size_t HeadOff = 0, BodyOff = 0;
  // A nonzero PatternLen means the body comes from ContentPattern instead of Body.
  uint64_t PatternLen = 0, PatternOff = 0;
  // Set by StartResponse until everything is queued; while set, Work parses no further request.
  bool Responding = false;
  bool CloseAfter = false;
  // An upload being received.
  bool Uploading = false;
  // UploadBad is the first offset where the body differs from the pattern; UINT64_MAX means no
  // mismatch so far.
  uint64_t UploadLeft = 0, UploadGot = 0, UploadBad = UINT64_MAX;
  std::string UploadVersion;
  bool UploadClose = false;
  // Polls since data last arrived or was acknowledged.
  int Idle = 0;
};

struct WebServer::Impl {
  ::tools::gatesim::Events* Events = nullptr;
  tcp_pcb* Listener = nullptr;
  // Keyed by the raw pointer so that Finish and OnErr can erase by the WebConn they hold.
  std::unordered_map<WebConn*, std::unique_ptr<WebConn>> Conns;

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t OnPoll(void* arg, tcp_pcb* pcb);
  static void OnErr(void* arg, err_t err);

  // Detaches and forgets the connection; the pcb is closed (or aborted when closing fails).
  // Returns ERR_ABRT when it had to abort, which a recv callback must pass on.
  err_t Finish(WebConn* c);
  // Handles buffered requests and sends what fits; returns ERR_ABRT when `c` is gone.
  err_t Work(WebConn* c);
  void StartResponse(WebConn* c, int status, std::string_view ctype, std::string body, bool close,
                      uint64_t pattern_len = 0, bool head_only = false);
  // false when the request cannot be parsed (the connection is then closed).
  bool HandleRequest(WebConn* c, std::string_view head);
  void TakeUpload(WebConn* c, const uint8_t* data, size_t len);
  void SendMore(WebConn* c);
};

// The impl pointer travels as the pcb's arg together with the connection.
struct ConnArg {
  WebServer::Impl* Srv;
  WebConn* Conn;
};

// Callbacks and arg are cleared before closing so the stack cannot call into the deleted ConnArg;
// erasing destroys c, so callers must not touch it afterwards.
err_t WebServer::Impl::Finish(WebConn* c) {
  tcp_pcb* pcb = c->Pcb;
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
  Conns.erase(c);
  return ret;
}

void WebServer::Impl::StartResponse(WebConn* c, int status, std::string_view ctype, std::string body, bool close,
                                     uint64_t pattern_len, bool head_only) {
  // Only these statuses have their own reason phrase; any other gets "Error".
  std::string reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found"
                     : status == 405 ? "Method Not Allowed" : status == 431 ? "Request Header Fields Too Large"
                                                                            : "Error";
  // A pattern length wins over the body; for HEAD the header still carries the full length, since
  // only Body and PatternLen are cleared below.
  uint64_t len = pattern_len ? pattern_len : body.size();
  c->Head = fmt::format("HTTP/1.1 {} {}\r\nServer: tarnwick-gatesim\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                        "Connection: {}\r\n\r\n",
                        status, reason, ctype, len, close ? "close" : "keep-alive");
  c->HeadOff = 0;
  c->Body = head_only ? std::string() : std::move(body);
  c->BodyOff = 0;
  c->PatternLen = head_only ? 0 : pattern_len;
  c->PatternOff = 0;
  c->Responding = true;
  c->CloseAfter = close;
}

// Returns false only when the head cannot be parsed; every other outcome starts a response or an
// upload.
bool WebServer::Impl::HandleRequest(WebConn* c, std::string_view head) {
  auto lines = rt::split_any(head, "\r\n");
  if (lines.empty()) return false;
  auto parts = rt::split_any(lines[0], " ");
  // The request line needs exactly three space-separated parts and a version starting with
  // "HTTP/1.".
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
    // Chunked or other encoded bodies are not supported, so any Transfer-Encoding makes the
    // request unparseable.
    if (k == "transfer-encoding") return false;
    if (k == "content-length") {
      // The end check rejects trailing text, so "12x" fails, as does an empty value.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), content_length);
      if (ec != std::errc() || end != v.data() + v.size()) return false;
      has_length = true;
    }
  }
  // HTTP/1.0 closes unless Connection mentions keep-alive, later versions stay open unless it
  // mentions close; a substring match, so "keep-alive, upgrade" counts.
  bool close = version == "HTTP/1.0" ? connection.find("keep-alive") == std::string::npos
                                     : connection.find("close") != std::string::npos;
  std::string path = target.substr(0, target.find('?'));
  // Proxies send the absolute form; the path is what counts.
  if (rt::has_prefix(path, "http://")) {
    auto slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  std::string client = IpOf(c->Pcb->remote_ip).text();
  bool head_only = method == "HEAD";

  // One event per answered request; uploads log from TakeUpload once their body is complete.
  auto done = [&](int status) {
    if (Events) Events->Emitf("http {} {} {} client={}", method, path, status, client);
  };

  // The answer waits until the whole body has arrived.
  if (method == "POST" && path == "/upload") {
    if (!has_length) {
      StartResponse(c, 400, "text/plain", "Content-Length required\n", true);
      done(400);
      return true;
    }
    c->Uploading = true;
    c->UploadLeft = content_length;
    c->UploadGot = 0;
    c->UploadBad = UINT64_MAX;
    c->UploadVersion = version;
    c->UploadClose = close;
    // A zero-length body completes at once and starts the 200 answer.
    if (content_length == 0) TakeUpload(c, nullptr, 0);
    return true;
  }
  // The unread body bytes would be taken for the next head, so the connection closes after the
  // answer.
  if (has_length && content_length > 0) {
    // Bodies are only expected by /upload; anything else would desynchronise the stream.
    StartResponse(c, 400, "text/plain", "unexpected request body\n", true);
    done(400);
    return true;
  }
  if (method != "GET" && method != "HEAD") {
    StartResponse(c, 405, "text/plain", "method not allowed\n", close);
    done(405);
    return true;
  }
  if (path == "/" || path == "/index.html") {
    StartResponse(c, 200, "text/html; charset=utf-8", IndexPage(client, host), close, 0, head_only);
    done(200);
    return true;
  }
  if (rt::has_prefix(path, "/download/")) {
    auto n = std::string_view(path).substr(10);
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), len);
    // "/download/1048576" streams 1048576 pattern bytes; "/download/", "-1", "12x" or anything
    // over 2^40 gets 400.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || len > MaxDownload) {
      StartResponse(c, 400, "text/plain", "bad size\n", close);
      done(400);
      return true;
    }
    StartResponse(c, 200, "application/octet-stream", "", close, len, head_only);
    done(200);
    return true;
  }
  StartResponse(c, 404, "text/plain", "not found\n", close, 0, head_only);
  done(404);
  return true;
}

// Consumes at most what the body still lacks, checks the pattern only until the first mismatch,
// and starts the answer when nothing is left; e.g. with 100 bytes left and 150 given, n is 100 and
// the other 50 go to In.
void WebServer::Impl::TakeUpload(WebConn* c, const uint8_t* data, size_t len) {
  size_t n = len < c->UploadLeft ? len : size_t(c->UploadLeft);
  if (c->UploadBad == UINT64_MAX) {
    // An index below n marks the first differing byte within this chunk.
    size_t at = ContentPattern::Get().Mismatch(c->UploadGot, std::span<const uint8_t>(data, n));
    if (at < n) c->UploadBad = c->UploadGot + at;
  }
  c->UploadGot += n;
  c->UploadLeft -= n;
  if (c->UploadLeft == 0) {
    c->Uploading = false;
    std::string body = c->UploadBad == UINT64_MAX
                           ? fmt::format("received {} bytes, pattern ok\n", c->UploadGot)
                           : fmt::format("received {} bytes, pattern mismatch at offset {}\n", c->UploadGot,
                                         c->UploadBad);
    StartResponse(c, 200, "text/plain", body, c->UploadClose);
    if (Events)
      Events->Emitf("http POST /upload 200 client={} bytes={} {}", IpOf(c->Pcb->remote_ip).text(), c->UploadGot,
                    c->UploadBad == UINT64_MAX ? "pattern-ok" : "pattern-mismatch");
  }
  // Bytes past the body belong to the next request.
  if (n < len) c->In.append(reinterpret_cast<const char*>(data + n), len - n);
}

// Fills the send buffer from head, then static body, then pattern, stopping when there is no room,
// nothing left or tcp_write refuses; offsets advance only after a successful write, and the rest
// waits for the next OnSent or OnPoll.
void WebServer::Impl::SendMore(WebConn* c) {
  tcp_pcb* pcb = c->Pcb;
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
    if (c->HeadOff < c->Head.size()) {
      n = std::min(room, c->Head.size() - c->HeadOff);
      ptr = c->Head.data() + c->HeadOff;
      advance = &c->HeadOff;
      // MORE tells the stack further data follows, so it holds off the push flag.
      more = c->HeadOff + n < c->Head.size() || !c->Body.empty() || c->PatternLen > 0;
    } else if (c->BodyOff < c->Body.size()) {
      n = std::min(room, c->Body.size() - c->BodyOff);
      ptr = c->Body.data() + c->BodyOff;
      advance = &c->BodyOff;
    } else if (c->PatternOff < c->PatternLen) {
      uint64_t left = c->PatternLen - c->PatternOff;
      // tcp_write takes a u16_t length, hence the cap of 0xFFFF per pattern chunk.
      n = size_t(std::min<uint64_t>({uint64_t(room), left, uint64_t(0xFFFF)}));
      ptr = ContentPattern::Get().At(c->PatternOff);
      advance64 = &c->PatternOff;
      more = n < left;
      copy = 0;
    } else {
      break;
    }
    if (tcp_write(pcb, ptr, u16_t(n), u8_t((more ? TCP_WRITE_FLAG_MORE : 0) | copy)) != ERR_OK) break;
    if (advance) *advance += n;
    if (advance64) *advance64 += n;
  }
  // Pushes the queued segments out now instead of waiting for the stack's timer.
  tcp_output(pcb);
}

// The guard caps one callback at 1000 steps, so a flood of pipelined requests cannot hold the
// stack's thread; what is left stays in In for the next callback.
err_t WebServer::Impl::Work(WebConn* c) {
  for (int guard = 0; guard < 1000; guard++) {
    if (c->Responding) {
      SendMore(c);
      bool all_queued = c->HeadOff >= c->Head.size() && c->BodyOff >= c->Body.size() &&
                        c->PatternOff >= c->PatternLen;
      if (!all_queued) return ERR_OK;
      c->Responding = false;
      c->Head.clear();
      c->Body.clear();
      // c is gone after Finish, so its result is returned at once.
      if (c->CloseAfter) return Finish(c);
      continue;
    }
    if (c->Uploading) {
      if (c->In.empty()) return ERR_OK;
      std::string pending;
      // Swapped out because TakeUpload appends any bytes past the body back to In.
      pending.swap(c->In);
      TakeUpload(c, reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
      continue;
    }
    auto end = c->In.find("\r\n\r\n");
    if (end == std::string::npos) {
      // The 431 answer closes the connection once it is queued.
      if (c->In.size() > MaxRequestHead) {
        StartResponse(c, 431, "text/plain", "request head too large\n", true);
        continue;
      }
      return ERR_OK;
    }
    std::string head = c->In.substr(0, end);
    // The blank line is dropped; bytes after it stay for the next pipelined request.
    c->In.erase(0, end + 4);
    if (!HandleRequest(c, head)) {
      StartResponse(c, 400, "text/plain", "bad request\n", true);
      // What follows a bad head cannot be trusted to start a request, so it is dropped and the
      // connection closes after the 400.
      c->In.clear();
    }
  }
  return ERR_OK;
}

// A failed accept creates nothing; Nagle is off so that short heads and answers leave without
// waiting for acknowledgements.
err_t WebServer::Impl::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<Impl*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto conn = std::make_unique<WebConn>();
  conn->Pcb = pcb;
  WebConn* c = conn.get();
  self->Conns.emplace(c, std::move(conn));
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, new ConnArg{self, c});
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  tcp_poll(pcb, OnPoll, PollInterval);
  return ERR_OK;
}

// A null arg means the connection was already forgotten; data is still acknowledged and freed so
// the window does not shrink.
err_t WebServer::Impl::OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  Impl* self = a->Srv;
  WebConn* c = a->Conn;
  // A null pbuf is the client's FIN.
  if (p == nullptr || err != ERR_OK) {
    if (p) pbuf_free(p);
    return self->Finish(c);  // the client is done sending; nothing more to answer
  }
  c->Idle = 0;
  // The whole chunk is acknowledged at once; the size check on In below bounds what a client can
  // queue.
  tcp_recved(pcb, p->tot_len);
  for (pbuf* q = p; q; q = q->next) {
    auto* data = static_cast<const uint8_t*>(q->payload);
    // Body bytes with nothing buffered go straight to the upload; otherwise they are appended so
    // that byte order is kept.
    if (c->Uploading && c->In.empty())
      self->TakeUpload(c, data, q->len);
    else
      c->In.append(reinterpret_cast<const char*>(data), q->len);
  }
  pbuf_free(p);
  // Four times 16 KiB is 64 KiB.
  if (c->In.size() > 4 * MaxRequestHead) {
    // A client that keeps sending without reading the answers.
    return self->Finish(c);
  }
  return self->Work(c);
}

err_t WebServer::Impl::OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) return ERR_OK;
  a->Conn->Idle = 0;
  return a->Srv->Work(a->Conn);
}

err_t WebServer::Impl::OnPoll(void* arg, tcp_pcb*) {
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) return ERR_OK;
  WebConn* c = a->Conn;
  if (++c->Idle > IdleTicks / PollInterval) return a->Srv->Finish(c);
  // Work here also retries sends that tcp_write refused earlier.
  return a->Srv->Work(c);
}

// No tcp_* call may touch the pcb here; erasing destroys the WebConn.
void WebServer::Impl::OnErr(void* arg, err_t) {
  // The pcb is already gone.
  auto* a = static_cast<ConnArg*>(arg);
  if (a == nullptr) return;
  a->Conn->Pcb = nullptr;
  a->Srv->Conns.erase(a->Conn);
  delete a;
}

WebServer::WebServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The caller must hold the core lock; on any failure the pcb is closed and nothing is left
// listening.
rt::Result<std::unique_ptr<WebServer>> WebServer::Start(rt::IP addr, uint16_t port, Events* events) {
  auto impl = std::make_unique<Impl>();
  impl->Events = events;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return rt::fail(rt::Error("web: cannot allocate a pcb"));
  ip_addr_t a = LwipAddr(addr);
  if (err_t e = tcp_bind(pcb, &a, port); e != ERR_OK) {
    tcp_close(pcb);
    return rt::fail(rt::errorf("web: bind {}:{}: lwip error {}", addr.text(), port, int(e)));
  }
  err_t e = ERR_OK;
  // On success the stack frees the original pcb and returns a smaller listening one; on failure
  // the original remains and is closed.
  tcp_pcb* l = tcp_listen_with_backlog_and_err(pcb, 64, &e);
  if (!l) {
    tcp_close(pcb);
    return rt::fail(rt::errorf("web: listen: lwip error {}", int(e)));
  }
  impl->Listener = l;
  // The listener's arg is the Impl itself, unlike a connection's ConnArg.
  tcp_arg(l, impl.get());
  tcp_accept(l, Impl::OnAccept);
  return std::unique_ptr<WebServer>(new WebServer(std::move(impl)));
}

// Connections are aborted, not closed; arg and err are cleared first so the abort cannot call back
// into the deleted ConnArg.
WebServer::~WebServer() {
  if (!impl_) return;
  if (impl_->Listener) {
    tcp_arg(impl_->Listener, nullptr);
    tcp_accept(impl_->Listener, nullptr);
    tcp_close(impl_->Listener);
  }
  while (!impl_->Conns.empty()) {
    WebConn* c = impl_->Conns.begin()->first;
    if (c->Pcb) {
      auto* a = static_cast<ConnArg*>(c->Pcb->callback_arg);
      tcp_arg(c->Pcb, nullptr);
      tcp_err(c->Pcb, nullptr);
      delete a;
      tcp_abort(c->Pcb);
      c->Pcb = nullptr;
    }
    impl_->Conns.erase(c);
  }
}

// ---------------------------------------------------------------------------------------
// Name server

struct DnsServer::Impl {
  udp_pcb* Pcb = nullptr;
  DnsZone Zone;
  ::tools::gatesim::Events* Events = nullptr;

  // The datagram is copied flat and its pbuf freed at once; when DnsAnswer gives no reply the
  // query is dropped without an answer.
  static void OnRecv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<Impl*>(arg);
    std::vector<uint8_t> q(p->tot_len);
    pbuf_copy_partial(p, q.data(), p->tot_len, 0);
    pbuf_free(p);
    auto reply = DnsAnswer(q, self->Zone);
    if (!reply) return;
    if (self->Events) {
      std::string name;
      // The low four bits of header byte 3 are the RCODE; bytes 6 and 7 below are the answer
      // count.
      int rcode = (*reply)[3] & 0x0f;
      // The echoed question name, for the log.
      for (size_t at = 12; at < reply->size() && (*reply)[at] != 0 && (*reply)[3] != 0xff;) {
        size_t len = (*reply)[at];
        if (at + 1 + len > reply->size()) break;
        if (!name.empty()) name.push_back('.');
        name.append(reinterpret_cast<const char*>(reply->data() + at + 1), len);
        at += 1 + len;
      }
      self->Events->Emitf("dns query name={} rcode={} answers={} client={}", name.empty() ? "-" : rt::to_lower(name),
                          rcode, ((*reply)[6] << 8) | (*reply)[7], IpOf(*addr).text());
    }
    // PBUF_TRANSPORT reserves room for the UDP and IP headers; udp_sendto does not take the pbuf,
    // so it is freed here.
    pbuf* out = pbuf_alloc(PBUF_TRANSPORT, u16_t(reply->size()), PBUF_RAM);
    if (!out) return;
    pbuf_take(out, reply->data(), u16_t(reply->size()));
    udp_sendto(pcb, out, addr, port);
    pbuf_free(out);
  }
};

DnsServer::DnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

rt::Result<std::unique_ptr<DnsServer>> DnsServer::Start(rt::IP addr, uint16_t port, DnsZone zone, Events* events) {
  auto impl = std::make_unique<Impl>();
  impl->Zone = std::move(zone);
  impl->Events = events;
  impl->Pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!impl->Pcb) return rt::fail(rt::Error("dns: cannot allocate a pcb"));
  ip_addr_t a = LwipAddr(addr);
  if (err_t e = udp_bind(impl->Pcb, &a, port); e != ERR_OK) {
    udp_remove(impl->Pcb);
    return rt::fail(rt::errorf("dns: bind {}:{}: lwip error {}", addr.text(), port, int(e)));
  }
  // impl.get() stays valid because the same Impl object moves into the DnsServer.
  udp_recv(impl->Pcb, Impl::OnRecv, impl.get());
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(impl)));
}

// Removing the pcb stops callbacks before the Impl they point to is freed.
DnsServer::~DnsServer() {
  if (impl_ && impl_->Pcb) udp_remove(impl_->Pcb);
}

}  // namespace tools::gatesim
