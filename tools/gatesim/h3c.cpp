// The H3C iNode family: one TLS port carrying both the HTTPS control plane (index probe,
// gateway information, XML login and logout) and the NET_EXTEND tunnel, whose frames carry
// the client's IP packets to and from the backend.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/text.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/family.hpp"
#include "tools/gatesim/h3c_frame.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/tls_server.hpp"

namespace tools::gatesim {

namespace frame = h3c_frame;

namespace {

constexpr auto kIdleHttp = std::chrono::seconds(120);
constexpr auto kHeadTimeout = std::chrono::seconds(30);
constexpr size_t kMaxTunnelHead = 64 * 1024;
// Frames of IP packets are read through this buffer; larger reads bypass it.
constexpr size_t ReadBuffer = 64 * 1024;
constexpr size_t kMaxPending = 4 * 1024 * 1024;  // framed bytes waiting for one client
constexpr auto kCloseLinger = std::chrono::seconds(2);
constexpr const char* kLoginPath = "/_xml/login.cgi";
constexpr const char* kLogoutPath = "/_xml/logout.cgi";

std::string random_token() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) abort();  // no randomness: nothing safe to hand out
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// User names as event words: quoted only when they hold anything unusual.
std::string word(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '@') plain = false;
  return plain ? std::string(s) : rt::quote(s);
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// One open NET_EXTEND tunnel.
//
// Frames for the client collect in `pending` and leave in batches, one TLS write each. Most
// of them are made while the tunnel's own reader injects the client's packets (an ACK
// releases the next segments of a download), so the reader sends them itself before it
// reads again, without a thread hop; the writer task sends what turns up while the reader
// waits (timers, fault commands, other senders).
struct Tunnel {
  std::string user, cookie;
  rt::IP ip;
  rt::Stream* stream = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> pending;  // whole frames not yet sent
  bool reader_busy = false;      // the reader will flush before it waits again
  bool ending = false;           // the reader is done: the writer stops
  bool close_queued = false;     // a close frame is queued...
  bool close_sent = false;       // ...and went out: hang up soon
  rt::TimePoint stall_until{};
  std::string reason;            // why the gateway ended it, when it did
  uint64_t dropped = 0;
  uint64_t tx_packets = 0;
  std::atomic<uint64_t> rx_packets{0};

  std::mutex wmu;                // one batch on the wire at a time, in order
  std::vector<uint8_t> wbuf;     // guarded by wmu; swapped with `pending`

  // Appends one frame; packets beyond the limit are dropped (a congested link), control
  // frames always go.
  bool queue(uint8_t type, uint8_t sub, std::span<const uint8_t> payload) {
    std::lock_guard lk(mu);
    if (ending || close_queued) return false;
    if (type == frame::TypePacket && pending.size() + payload.size() > kMaxPending) {
      dropped++;
      return false;
    }
    bool was_empty = pending.empty();
    // Frames collect back to back, so that many of them leave in one TLS write.
    if (!frame::AppendFrame(pending, type, sub, payload)) return false;
    if (type == frame::TypeClose) close_queued = true;
    if (type == frame::TypePacket) tx_packets++;
    if ((was_empty && !reader_busy) || type != frame::TypePacket) cv.notify_all();
    return true;
  }

  void stall(rt::Duration d) {
    std::lock_guard lk(mu);
    stall_until = rt::Clock::now() + d;
    cv.notify_all();
  }

  bool stalled_now() {
    std::lock_guard lk(mu);
    return rt::Clock::now() < stall_until;
  }

  void set_reader_busy(bool busy) {
    std::lock_guard lk(mu);
    reader_busy = busy;
  }

  // Sends what is pending (unless stalled); false when the write failed.
  bool flush() {
    std::lock_guard wl(wmu);
    bool with_close = false;
    {
      std::lock_guard lk(mu);
      if (pending.empty() || ending || rt::Clock::now() < stall_until) return true;
      wbuf.clear();
      wbuf.swap(pending);
      with_close = close_queued && !close_sent;
    }
    auto w = stream->write(rt::CBytes(wbuf));
    if (with_close) {
      std::lock_guard lk(mu);
      close_sent = true;
      cv.notify_all();
    }
    return w.has_value();
  }

  // The writer task.
  void write_loop() {
    for (;;) {
      {
        std::unique_lock lk(mu);
        for (;;) {
          if (ending) return;
          if (close_sent) break;
          auto now = rt::Clock::now();
          if (now < stall_until) {
            cv.wait_until(lk, stall_until);
            continue;
          }
          if (!pending.empty() && (!reader_busy || close_queued)) break;
          cv.wait(lk);
        }
        if (close_sent) {
          // Give the client a moment to read the close frame and hang up itself.
          cv.wait_for(lk, kCloseLinger, [&] { return ending; });
          lk.unlock();
          stream->close();
          return;
        }
      }
      if (!flush()) {
        stream->close();
        return;
      }
    }
  }
};

class H3CGateway : public Family {
 public:
  explicit H3CGateway(const FamilyEnv& env) : env_(env), opts_(*env.opts) {}
  ~H3CGateway() override { stop(); }

  std::string name() const override { return "h3c"; }

  rt::Result<std::vector<std::string>> start() override {
    auto srv = TlsServer::start(
        opts_.listen, [this](const rt::Context& ctx, std::unique_ptr<rt::TlsStream> c) { serve(ctx, std::move(c)); },
        env_.log, {}, env_.cert);
    if (!srv) return rt::fail(srv.error());
    server_ = std::move(*srv);
    return std::vector<std::string>{server_->address()};
  }

  void stop() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    if (server_) server_->stop();
  }

  rt::Result<std::string> command(const Command& c) override;

 private:
  struct Login {
    std::string user;
    rt::IP ip;
  };

  void serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls);
  HttpResponse handle_http(const HttpRequest& r);
  HttpResponse login(const HttpRequest& r);
  HttpResponse logout(const HttpRequest& r);
  void run_tunnel(const rt::Context& ctx, rt::BufferedStream& bs, const std::string& first_line);
  std::string params_text(rt::IP ip) const;
  std::optional<rt::IP> allocate_ip(const std::string& user);  // under mu_

  FamilyEnv env_;
  const Options& opts_;
  std::unique_ptr<TlsServer> server_;

  std::mutex mu_;
  std::map<std::string, Login> cookies_;  // cookies that open a tunnel
  std::map<std::string, rt::IP> last_ip_;    // by user, so a re-login gets its address back
  std::set<Tunnel*> tunnels_;
  rt::Duration logout_delay_{};  // "logout-delay": how long a logout waits for its answer
  bool stopping_ = false;
  std::condition_variable stop_cv_;
};

void H3CGateway::serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) {
  rt::BufferedStream bs(std::move(tls), ReadBuffer);
  auto reg = ctx.on_cancel([&bs] { bs.close(); });
  for (;;) {
    bs.set_read_deadline(rt::Clock::now() + kIdleHttp);
    auto line = bs.read_line(kMaxHead);
    if (!line) return;  // the client went away (or idled out) between requests
    bs.set_read_deadline(rt::Clock::now() + kHeadTimeout);
    if (rt::has_prefix(*line, "NET_EXTEND")) {
      run_tunnel(ctx, bs, *line);
      return;
    }
    auto req = read_http_request(bs, *line);
    if (!req) {
      env_.events->emitf("http bad-request {}", rt::quote(req.error().message()));
      HttpResponse bad{400, {}, "bad request\n"};
      (void)write_http_response(bs, bad, false);
      return;
    }
    bs.set_read_deadline(std::nullopt);
    auto resp = handle_http(*req);
    bool keep = req->keep_alive();
    if (!write_http_response(bs, resp, keep, req->method == "HEAD") || !keep) return;
  }
}

HttpResponse H3CGateway::handle_http(const HttpRequest& r) {
  if (env_.intercept)
    if (auto answer = env_.intercept(r)) return *answer;
  const bool get = r.method == "GET" || r.method == "HEAD";
  if (r.path == "/svpn/index.cgi" && get) {
    env_.events->emit("probe");
    return HttpResponse{302, {{"Location", "/svpn/index.html"}}, ""};
  }
  if ((r.path == "/svpn/index.html" || r.path == "/") && get) {
    return HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}},
                        "<!DOCTYPE html><html><head><title>SSL VPN (simulated)</title></head><body>"
                        "<p>Local SSL VPN gateway simulator. Use the client to connect.</p></body></html>\n"};
  }
  if (r.path == "/client_getinfo.cgi" && get) {
    env_.events->emit("info");
    std::string logout = opts_.logout_url ? fmt::format("<logout>{}</logout>", kLogoutPath) : "";
    return HttpResponse{
        200,
        {{"Content-Type", "text/xml; charset=utf-8"}},
        fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<data><gatewayinfo><auth>"
                    "<supportPassword>true</supportPassword><supportCert>false</supportCert>"
                    "<supportDKey>false</supportDKey><supportvldimg>false</supportvldimg>"
                    "<supportWechat>false</supportWechat></auth><url><login>{}</login>{}"
                    "<checkonline>/_xml/checkonline.cgi</checkonline><challenge>/_xml/challenge.cgi</challenge>"
                    "</url></gatewayinfo></data>\n",
                    kLoginPath, logout)};
  }
  if (r.path == kLoginPath) {
    if (r.method != "POST") return HttpResponse{405, {{"Allow", "POST"}}, "method not allowed\n"};
    return login(r);
  }
  if (r.path == kLogoutPath && opts_.logout_url && get) return logout(r);
  env_.events->emitf("not-found method={} path={}", r.method, rt::quote(r.path));
  return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found\n"};
}

HttpResponse H3CGateway::login(const HttpRequest& r) {
  auto bad = [&](std::string_view why) {
    env_.events->emitf("login bad-request {}", why);
    return HttpResponse{400, {{"Content-Type", "text/plain"}}, "bad login request\n"};
  };
  auto xml = form_value(r.body, "request");
  if (!xml) return bad("no-request-field");
  pugi::xml_document doc;
  if (!doc.load_string(xml->c_str())) return bad("xml");
  auto data = doc.child("data");
  if (!data) return bad("no-data-element");
  std::string user = data.child("username").text().get();
  std::string pass = data.child("password").text().get();

  bool ok = false;
  for (auto& a : opts_.accounts)
    if (a.user == user && same_secret(a.password, pass)) ok = true;

  auto reply = [](std::string_view result) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><result>{}</result><private></private>"
                       "<URL>/svpn/index.html</URL></data>\n",
                       xml_escape(result));
  };
  if (!ok) {
    env_.events->emitf("login fail user={}", word(user));
    // A failed login still gets a (pre-login) session cookie, as the client only reads the
    // result once it has found one; this one opens nothing.
    return HttpResponse{200,
                        {{"Content-Type", "text/xml; charset=utf-8"},
                         {"Set-Cookie", "svpnlang=CN; path=/"},
                         {"Set-Cookie", fmt::format("svpnginfo={}; path=/; secure; HttpOnly", random_token())}},
                        reply(opts_.fail_message)};
  }
  std::string cookie = random_token();
  rt::IP ip;
  {
    std::lock_guard lk(mu_);
    auto got = allocate_ip(user);
    if (!got) {
      env_.events->emitf("login fail user={} reason=no-address", word(user));
      return HttpResponse{200, {{"Content-Type", "text/xml; charset=utf-8"}}, reply("No address available")};
    }
    ip = *got;
    cookies_[cookie] = Login{user, ip};
    last_ip_[user] = ip;
  }
  env_.events->emitf("login ok user={} ip={}", word(user), ip.text());
  // The session cookie comes in the second Set-Cookie header, after an unrelated one, as
  // gateways in the field do it; clients must look through all of them.
  return HttpResponse{200,
                      {{"Content-Type", "text/xml; charset=utf-8"},
                       {"Set-Cookie", "svpnlang=CN; path=/"},
                       {"Set-Cookie", fmt::format("svpnginfo={}; path=/; secure; HttpOnly", cookie)}},
                      reply("Success")};
}

HttpResponse H3CGateway::logout(const HttpRequest& r) {
  auto cookie = r.cookie("svpnginfo");
  std::optional<Login> gone;
  {
    std::unique_lock lk(mu_);
    // A slow gateway: the session ends, and the answer comes, only after the delay.
    stop_cv_.wait_for(lk, logout_delay_, [&] { return stopping_; });
  }
  if (cookie) {
    std::lock_guard lk(mu_);
    if (auto it = cookies_.find(*cookie); it != cookies_.end()) {
      gone = it->second;
      cookies_.erase(it);
    }
  }
  if (gone)
    env_.events->emitf("logout user={} ip={}", word(gone->user), gone->ip.text());
  else
    env_.events->emit(cookie ? "logout unknown-cookie" : "logout no-cookie");
  return HttpResponse{200, {{"Content-Type", "text/xml; charset=utf-8"}},
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><result>Success</result></data>\n"};
}

std::optional<rt::IP> H3CGateway::allocate_ip(const std::string& user) {
  std::set<uint32_t> used;
  for (auto& [c, l] : cookies_) used.insert(l.ip.as4_uint());
  for (auto* t : tunnels_) used.insert(t->ip.as4_uint());
  if (auto it = last_ip_.find(user); it != last_ip_.end() && !used.contains(it->second.as4_uint())) return it->second;
  // Addresses below .10 are left for the gateway's own services.
  for (uint64_t n = 10; n + 1 < NetSize(opts_.net); n++) {
    rt::IP ip = NetHost(opts_.net, uint32_t(n));
    if (!used.contains(ip.as4_uint())) return ip;
  }
  return std::nullopt;
}

std::string H3CGateway::params_text(rt::IP ip) const {
  std::vector<std::string> dns;
  for (auto& d : opts_.dns_servers()) dns.push_back(d.text());
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += fmt::format("IPADDRESS: {}\r\n", ip.text());
  out += fmt::format("SUBNETMASK: {}\r\n", opts_.net.bits());
  out += fmt::format("GATEWAY: {}\r\n", opts_.gateway().text());
  out += fmt::format("DNS: {}\r\n", join(dns, ","));
  if (!opts_.routes.empty()) out += fmt::format("ROUTES: {}\r\n", join(opts_.routes, ","));
  if (opts_.keepalive > 0) out += fmt::format("KEEPALIVETIME: {}\r\n", opts_.keepalive);
  out += "\r\n";
  return out;
}

void H3CGateway::run_tunnel(const rt::Context& ctx, rt::BufferedStream& bs, const std::string& first_line) {
  // The header block: "Cookie: svpnginfo=..." in the full form, "Cookie:<value>" in the
  // short one.
  std::optional<std::string> cookie;
  bool full = false;
  size_t head = first_line.size();
  HttpRequest seen{"NET_EXTEND", "/", "", "/", "", {}, ""};
  for (;;) {
    auto line = bs.read_line(kMaxTunnelHead);
    if (!line) {
      env_.events->emitf("tunnel bad-request {}", rt::quote(line.error().message()));
      return;
    }
    head += line->size();
    if (head > kMaxTunnelHead) {
      env_.events->emit("tunnel bad-request head-too-large");
      return;
    }
    auto l = rt::trim(*line);
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    auto key = rt::to_lower(rt::trim(l.substr(0, colon)));
    auto value = rt::trim(l.substr(colon + 1));
    seen.headers.emplace_back(rt::trim(l.substr(0, colon)), value);
    if (key == "user-agent" || key == "host" || key == "mac-address") full = true;
    if (key != "cookie") continue;
    cookie = value;
    for (auto& part : rt::split_any(value, ";")) {
      auto p = rt::trim(part);
      if (rt::has_prefix(p, "svpnginfo=")) cookie = p.substr(10);
    }
  }
  if (env_.intercept)
    if (auto answer = env_.intercept(seen)) {
      (void)bs.write(std::string_view(fmt::format("HTTP/1.1 {} {}\r\n\r\n", answer->status, http_reason(answer->status))));
      return;
    }
  std::optional<Login> login;
  if (cookie) {
    std::lock_guard lk(mu_);
    if (auto it = cookies_.find(*cookie); it != cookies_.end()) login = it->second;
  }
  if (!login) {
    env_.events->emit(cookie ? "tunnel refused cookie-unknown" : "tunnel refused no-cookie");
    (void)bs.write(std::string_view("HTTP/1.1 403 Forbidden\r\n\r\n"));
    return;
  }

  Tunnel t;
  t.user = login->user;
  t.cookie = *cookie;
  t.ip = login->ip;
  t.stream = &bs;
  auto link = env_.backend->attach(t.ip, [&t](std::span<const uint8_t> pkt) {
    // Packets too large for one frame cannot be carried; the sender's stack copes.
    if (pkt.size() <= frame::MaxPayload) t.queue(frame::TypePacket, frame::SubtypePacket, pkt);
  });
  if (!link) {
    env_.log(fmt::format("attach {}: {}", t.ip.text(), link.error()));
    (void)bs.write(std::string_view("HTTP/1.1 503 Service Unavailable\r\n\r\n"));
    return;
  }
  // Registered before the reply goes out, so that a fault command given right after the
  // client's handshake finds the tunnel; what it queues leaves after the reply.
  {
    std::lock_guard lk(mu_);
    tunnels_.insert(&t);
  }
  if (auto w = bs.write(std::string_view(params_text(t.ip))); !w) {
    std::lock_guard lk(mu_);
    tunnels_.erase(&t);
    return;
  }
  bs.set_read_deadline(std::nullopt);
  env_.events->emitf("tunnel open cookie-ok user={} ip={} form={}", word(t.user), t.ip.text(),
                     full ? "full" : "short");

  std::jthread writer([&t] {
    pthread_setname_np(pthread_self(), "gs-tun-writer");
    t.write_loop();
  });
  std::string reason = "eof";
  while (!ctx.done()) {
    // A stall holds the reader too: nothing the client sends is taken meanwhile.
    for (int i = 0; i < 100000 && t.stalled_now() && !ctx.done(); i++) rt::sleep(ctx, std::chrono::milliseconds(20));
    if (!frame::StartsWithWholeFrame(bs.buffered())) {
      // About to wait for the client: first send what its last packets released.
      t.set_reader_busy(false);
      if (!t.flush()) bs.close();
    }
    auto f = frame::ReadFrame(bs);
    if (!f) {
      reason = rt::is(f.error(), rt::ErrEOF) ? "eof" : "error";
      break;
    }
    t.set_reader_busy(true);
    switch (f->Type) {
      case frame::TypePacket:
        t.rx_packets.fetch_add(1, std::memory_order_relaxed);
        (*link)->send(f->Payload);
        break;
      case frame::TypeKeepAlive:
        env_.events->emitf("keepalive user={} ip={}", word(t.user), t.ip.text());
        break;
      default:
        env_.events->emitf("frame type={} sub={} len={} user={}", f->Type, f->Subtype, f->Payload.size(),
                           word(t.user));
    }
  }
  if (ctx.done()) reason = "shutdown";
  {
    std::lock_guard lk(mu_);
    tunnels_.erase(&t);
  }
  link->reset();  // no more deliveries into `t` from here on
  {
    std::lock_guard lk(t.mu);
    t.ending = true;
    if (!t.reason.empty()) reason = t.reason;
    t.cv.notify_all();
  }
  writer.join();
  bs.close();
  env_.events->emitf("tunnel closed user={} ip={} reason={} rx={} tx={} dropped={}", word(t.user), t.ip.text(), reason,
                     t.rx_packets.load(), t.tx_packets, t.dropped);
}

// The one argument of a command as seconds; -1 when it is missing or not a number.
double seconds_arg(const Command& c) {
  if (c.args.size() != 1) return -1;
  try {
    size_t used = 0;
    double secs = std::stod(c.args[0], &used);
    return used == c.args[0].size() ? secs : -1;
  } catch (...) {
    return -1;
  }
}

rt::Result<std::string> H3CGateway::command(const Command& c) {
  std::lock_guard lk(mu_);
  auto each = [&](auto fn) {
    for (auto* t : tunnels_) fn(*t);
    return tunnels_.size();
  };
  if (c.verb == "status") {
    std::vector<rt::IP> sorted;
    for (auto* t : tunnels_) sorted.push_back(t->ip);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> ips;
    for (auto ip : sorted) ips.push_back(ip.text());
    return fmt::format("family=h3c tunnels={} sessions={} addresses={}", tunnels_.size(), cookies_.size(),
                       ips.empty() ? "-" : join(ips, ","));
  }
  if (c.verb == "drop") {
    // Abrupt: the connections just end, as when a gateway restarts.
    auto n = each([](Tunnel& t) {
      {
        std::lock_guard tl(t.mu);
        t.reason = "drop";
      }
      t.stream->close();
    });
    env_.events->emitf("drop tunnels={}", n);
    return fmt::format("dropped={}", n);
  }
  if (c.verb == "expire") {
    // Every cookie stops working: the next tunnel handshake is refused and the client must
    // log in again. Open tunnels stay up.
    auto n = cookies_.size();
    cookies_.clear();
    env_.events->emitf("expire cookies={}", n);
    return fmt::format("expired={}", n);
  }
  if (c.verb == "close") {
    auto n = each([](Tunnel& t) {
      {
        std::lock_guard tl(t.mu);
        t.reason = "close";
      }
      t.queue(frame::TypeClose, 0, {});
    });
    env_.events->emitf("close tunnels={}", n);
    return fmt::format("closed={}", n);
  }
  if (c.verb == "stall") {
    auto secs = seconds_arg(c);
    if (!(secs > 0 && secs <= 3600)) return rt::fail(rt::Error("stall wants a number of seconds from 0 to 3600"));
    auto d = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
    auto n = each([&](Tunnel& t) { t.stall(d); });
    env_.events->emitf("stall seconds={} tunnels={}", c.args[0], n);
    return fmt::format("stalled={}", n);
  }
  if (c.verb == "logout-delay") {
    auto secs = seconds_arg(c);
    if (!(secs >= 0 && secs <= 3600)) return rt::fail(rt::Error("logout-delay wants a number of seconds from 0 to 3600"));
    logout_delay_ = std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
    env_.events->emitf("logout-delay seconds={}", c.args[0]);
    return fmt::format("logout-delay={}", c.args[0]);
  }
  if (c.verb == "update") {
    if (c.args.empty()) return rt::fail(rt::Error("update wants KEY=VALUE arguments (ROUTES=a,b DNS=c ...)"));
    std::string text;
    std::vector<std::string> keys;
    for (auto& a : c.args) {
      auto eq = a.find('=');
      if (eq == 0 || eq == std::string::npos) return rt::fail(rt::errorf("update: want KEY=VALUE, got {}", rt::quote(a)));
      std::string key = a.substr(0, eq);
      for (char& ch : key) {
        if (ch == '_') ch = ' ';  // EXCLUDE_ROUTES -> "EXCLUDE ROUTES"
        else if (!std::isalnum(static_cast<unsigned char>(ch))) return rt::fail(rt::errorf("update: bad key {}", rt::quote(key)));
        else ch = char(std::toupper(static_cast<unsigned char>(ch)));
      }
      keys.push_back(a.substr(0, eq));
      text += fmt::format("{}: {}\r\n", key, a.substr(eq + 1));
    }
    auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto n = each([&](Tunnel& t) { t.queue(frame::TypeControl, frame::SubtypeNetUpdate, payload); });
    env_.events->emitf("update tunnels={} keys={}", n, join(keys, ","));
    return fmt::format("updated={}", n);
  }
  return rt::fail(rt::errorf("unknown command {}", rt::quote(c.verb)));
}

}  // namespace

rt::Result<std::unique_ptr<Family>> make_h3c(const FamilyEnv& env) {
  return std::unique_ptr<Family>(new H3CGateway(env));
}

}  // namespace tools::gatesim
