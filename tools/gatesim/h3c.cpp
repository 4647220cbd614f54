// The H3C iNode family: one TLS port carrying both the HTTPS control plane (index probe,
// gateway information, XML login and logout) and the NET_EXTEND tunnel, whose frames carry
// the client's IP packets to and from the backend.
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
#include "tools/gatesim/stream_tunnel.hpp"
#include "tools/gatesim/h3c_frame.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/tls_server.hpp"
#include "tools/gatesim/words.hpp"

namespace tools::gatesim {

namespace frame = h3c_frame;

namespace {

// Upper bound on the tunnel header block, counted from the first line; it is also the limit on
// each line given to read_line.
constexpr size_t MaxTunnelHead = 64 * 1024;
// Frames of IP packets are read through this buffer; larger reads bypass it.
constexpr size_t ReadBuffer = 64 * 1024;
// The gateway-information reply advertises these same paths, and HandleHttp matches them.
constexpr const char* LoginPath = "/_xml/login.cgi";
constexpr const char* LogoutPath = "/_xml/logout.cgi";

// Escapes &, <, > and the double quote; every other byte, the apostrophe included, passes through.
std::string XmlEscape(std::string_view s) {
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

// One open NET_EXTEND tunnel.
struct Tunnel : StreamTunnel {
  using StreamTunnel::StreamTunnel;
  // The svpnginfo value that opened this tunnel.
  std::string Cookie;

  // Packets beyond the queue's limit are dropped (a congested link), control frames always go.
  bool GetQueue(uint8_t type, uint8_t sub, std::span<const uint8_t> payload) {
    // Maps the frame type onto the queue's kinds: packet frames may be dropped, a close frame ends
    // queueing, and any other type always goes.
    auto kind = type == frame::TypePacket  ? Kind::Packet
                : type == frame::TypeClose ? Kind::Close
                                           : Kind::Control;
    // The payload size feeds the MaxPending check; when AppendFrame cannot carry the payload it
    // returns false, and so does this call.
    return Queue(kind, payload.size(),
                 [&](std::vector<uint8_t>& out) { return frame::AppendFrame(out, type, sub, payload); });
  }
};

class H3CGateway : public Family {
 public:
  // opts_ refers to *env.Opts, so the Options must outlive the gateway.
  explicit H3CGateway(const FamilyEnv& env) : env_(env), opts_(*env.Opts) {}
  // Stopping in the destructor closes the listener and its connections before the maps and the
  // tunnel set they use are destroyed.
  ~H3CGateway() override { Stop(); }

  std::string Name() const override { return "h3c"; }

  rt::Result<std::vector<std::string>> Start() override {
    // Each accepted connection runs GetServe, with a context that ends at Stop.
    auto srv = TlsServer::Start(
        opts_.Listen, [this](const rt::Context& ctx, std::unique_ptr<rt::TlsStream> c) { GetServe(ctx, std::move(c)); },
        env_.Log, {}, env_.Cert);
    if (!srv) return rt::fail(srv.error());
    server_ = std::move(*srv);
    return std::vector<std::string>{server_->Address()};
  }

  void Stop() override {
    {
      std::lock_guard lk(mu_);
      // Set under mu_ before the notify, so that Logout's delay wait cannot miss it.
      stopping_ = true;
    }
    stop_cv_.notify_all();
    if (server_) server_->Stop();
  }

  rt::Result<std::string> GetCommand(const Command& c) override;

 private:
  struct Login {
    std::string User;
    rt::IP Ip;
  };

  void GetServe(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls);
  HttpResponse HandleHttp(const HttpRequest& r);
  HttpResponse GetLogin(const HttpRequest& r);
  HttpResponse Logout(const HttpRequest& r);
  void RunTunnel(const rt::Context& ctx, rt::BufferedStream& bs, const std::string& first_line);
  std::string ParamsText(rt::IP ip) const;
  std::optional<rt::IP> AllocateIp(const std::string& user);  // under mu_

  FamilyEnv env_;
  const Options& opts_;
  std::unique_ptr<TlsServer> server_;

  std::mutex mu_;
  // Each successful login maps a fresh random token to its user and address; "expire" clears this
  // map without touching open tunnels.
  std::map<std::string, Login> cookies_;  // cookies that open a tunnel
  // Entries are kept after logout and expiry, so AllocateIp can offer a user the same address
  // again.
  std::map<std::string, rt::IP> last_ip_;    // by user, so a re-login gets its address back
  // Pointers to Tunnels that live on RunTunnel's stack; each is erased under mu_ on every path on
  // which RunTunnel returns after inserting it.
  std::set<Tunnel*> tunnels_;
  rt::Duration logout_delay_{};  // "logout-delay": how long a logout waits for its answer
  bool stopping_ = false;
  std::condition_variable stop_cv_;
};

void H3CGateway::GetServe(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) {
  // Every read and write on the connection goes through this buffer, for HTTP and tunnel alike.
  rt::BufferedStream bs(std::move(tls), ReadBuffer);
  // Cancelling ctx at Stop closes the stream, which ends a blocked read in ServeHttp or in the
  // tunnel loop.
  auto reg = ctx.on_cancel([&bs] { bs.close(); });
  ServeHttp(bs, *env_.Events, [this](const HttpRequest& r) { return HandleHttp(r); },
            [&](const std::string& line) {
              // Only a first line with the NET_EXTEND prefix goes to RunTunnel; for any other line
              // this callback returns false.
              if (!rt::has_prefix(line, "NET_EXTEND")) return false;
              RunTunnel(ctx, bs, line);
              return true;
            });
}

HttpResponse H3CGateway::HandleHttp(const HttpRequest& r) {
  // The intercept sees every HTTP request first; a response it returns takes the place of the
  // gateway's handling, events included.
  if (env_.Intercept)
    if (auto answer = env_.Intercept(r)) return *answer;
  // HEAD is served like GET.
  const bool get = r.Method == "GET" || r.Method == "HEAD";
  if (r.Path == "/svpn/index.cgi" && get) {
    env_.Events->Emit("probe");
    return HttpResponse{302, {{"Location", "/svpn/index.html"}}, ""};
  }
  if ((r.Path == "/svpn/index.html" || r.Path == "/") && get) {
    return HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}},
                        "<!DOCTYPE html><html><head><title>SSL VPN (simulated)</title></head><body>"
                        "<p>Local SSL VPN gateway simulator. Use the client to connect.</p></body></html>\n"};
  }
  if (r.Path == "/client_getinfo.cgi" && get) {
    env_.Events->Emit("info");
    // The logout element is advertised only with opts_.LogoutUrl, the same flag that enables the
    // logout path below.
    std::string logout = opts_.LogoutUrl ? fmt::format("<logout>{}</logout>", LogoutPath) : "";
    return HttpResponse{
        200,
        {{"Content-Type", "text/xml; charset=utf-8"}},
        fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<data><gatewayinfo><auth>"
                    "<supportPassword>true</supportPassword><supportCert>false</supportCert>"
                    "<supportDKey>false</supportDKey><supportvldimg>false</supportvldimg>"
                    "<supportWechat>false</supportWechat></auth><url><login>{}</login>{}"
                    "<checkonline>/_xml/checkonline.cgi</checkonline><challenge>/_xml/challenge.cgi</challenge>"
                    "</url></gatewayinfo></data>\n",
                    LoginPath, logout)};
  }
  if (r.Path == LoginPath) {
    // Any other method on the login path gets 405 with an Allow header.
    if (r.Method != "POST") return HttpResponse{405, {{"Allow", "POST"}}, "method not allowed\n"};
    return GetLogin(r);
  }
  // Without LogoutUrl, or with a method other than GET or HEAD, the logout path falls through to
  // the 404 below.
  if (r.Path == LogoutPath && opts_.LogoutUrl && get) return Logout(r);
  env_.Events->Emitf("not-found method={} path={}", r.Method, rt::quote(r.Path));
  return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found\n"};
}

HttpResponse H3CGateway::GetLogin(const HttpRequest& r) {
  auto bad = [&](std::string_view why) {
    env_.Events->Emitf("login bad-request {}", why);
    return HttpResponse{400, {{"Content-Type", "text/plain"}}, "bad login request\n"};
  };
  // The XML login comes in the body's form field named request.
  auto xml = FormValue(r.Body, "request");
  if (!xml) return bad("no-request-field");
  pugi::xml_document doc;
  if (!doc.load_string(xml->c_str())) return bad("xml");
  auto data = doc.child("data");
  if (!data) return bad("no-data-element");
  // A missing username or password element gives an empty string.
  std::string user = data.child("username").text().get();
  std::string pass = data.child("password").text().get();

  bool ok = false;
  // Every account is checked, so with duplicate user names any of their passwords logs in.
  for (auto& a : opts_.Accounts)
    if (a.User == user && SameSecret(a.Password, pass)) ok = true;

  auto reply = [](std::string_view result) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><result>{}</result><private></private>"
                       "<URL>/svpn/index.html</URL></data>\n",
                       XmlEscape(result));
  };
  if (!ok) {
    // Only the user goes into the event; the password never does.
    env_.Events->Emitf("login fail user={}", Word(user));
    // A failed login still gets a (pre-login) session cookie, as the client only reads the
    // result once it has found one; this one opens nothing.
    return HttpResponse{200,
                        {{"Content-Type", "text/xml; charset=utf-8"},
                         {"Set-Cookie", "svpnlang=CN; path=/"},
                         {"Set-Cookie", fmt::format("svpnginfo={}; path=/; secure; HttpOnly", RandomToken())}},
                        reply(opts_.FailMessage.empty() ? "Invalid username or password" : opts_.FailMessage)};
  }
  // The token is drawn before the lock is taken; when no address is free it is discarded unused.
  std::string cookie = RandomToken();
  rt::IP ip;
  {
    std::lock_guard lk(mu_);
    // AllocateIp reads cookies_ and tunnels_, so it runs under mu_ together with the insert below;
    // otherwise two logins could get the same address.
    auto got = AllocateIp(user);
    if (!got) {
      env_.Events->Emitf("login fail user={} reason=no-address", Word(user));
      return HttpResponse{200, {{"Content-Type", "text/xml; charset=utf-8"}}, reply("No address available")};
    }
    ip = *got;
    // A user may hold several cookies at once: each login adds one, and none replaces an older
    // one.
    cookies_[cookie] = Login{user, ip};
    // Recorded for this user's next login.
    last_ip_[user] = ip;
  }
  env_.Events->Emitf("login ok user={} ip={}", Word(user), ip.text());
  // The session cookie comes in the second Set-Cookie header, after an unrelated one, as
  // gateways in the field do it; clients must look through all of them.
  return HttpResponse{200,
                      {{"Content-Type", "text/xml; charset=utf-8"},
                       {"Set-Cookie", "svpnlang=CN; path=/"},
                       {"Set-Cookie", fmt::format("svpnginfo={}; path=/; secure; HttpOnly", cookie)}},
                      reply("Success")};
}

HttpResponse H3CGateway::Logout(const HttpRequest& r) {
  auto cookie = r.GetCookie("svpnginfo");
  std::optional<Login> gone;
  {
    std::unique_lock lk(mu_);
    // A slow gateway: the session ends, and the answer comes, only after the delay.
    stop_cv_.wait_for(lk, logout_delay_, [&] { return stopping_; });
  }
  // The lock is taken again after the delay, so a cookie that was expired during the wait is
  // looked up afresh.
  if (cookie) {
    std::lock_guard lk(mu_);
    // Logout removes only the cookie: a tunnel it opened stays up, and last_ip_ still remembers
    // the address.
    if (auto it = cookies_.find(*cookie); it != cookies_.end()) {
      gone = it->second;
      cookies_.erase(it);
    }
  }
  if (gone)
    env_.Events->Emitf("logout user={} ip={}", Word(gone->User), gone->Ip.text());
  else
    env_.Events->Emit(cookie ? "logout unknown-cookie" : "logout no-cookie");
  // Every logout is answered with Success, whether the cookie was known or not.
  return HttpResponse{200, {{"Content-Type", "text/xml; charset=utf-8"}},
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><result>Success</result></data>\n"};
}

std::optional<rt::IP> H3CGateway::AllocateIp(const std::string& user) {
  // Addresses held by live cookies and by open tunnels both count as taken, so a tunnel whose
  // cookie expired keeps its address.
  std::set<uint32_t> used;
  for (auto& [c, l] : cookies_) used.insert(l.Ip.as4_uint());
  for (auto* t : tunnels_) used.insert(t->Ip.as4_uint());
  std::optional<rt::IP> previous;
  if (auto it = last_ip_.find(user); it != last_ip_.end()) previous = it->second;
  // previous lets FreeClientAddress give the user its last address back; GetLogin treats nullopt
  // as no address available.
  return FreeClientAddress(opts_.Net, used, previous);
}

std::string H3CGateway::ParamsText(rt::IP ip) const {
  std::vector<std::string> dns;
  for (auto& d : opts_.DnsServers()) dns.push_back(d.text());
  // The tunnel handshake reply: a status line and header-style parameter lines, ended by an empty
  // line.
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += fmt::format("IPADDRESS: {}\r\n", ip.text());
  out += fmt::format("SUBNETMASK: {}\r\n", opts_.Net.bits());
  out += fmt::format("GATEWAY: {}\r\n", opts_.GetGateway().text());
  out += fmt::format("DNS: {}\r\n", Join(dns, ","));
  // ROUTES and KEEPALIVETIME appear only when they are set; DNS is always sent, and is empty when
  // there are no servers.
  if (!opts_.Routes.empty()) out += fmt::format("ROUTES: {}\r\n", Join(opts_.Routes, ","));
  if (opts_.Keepalive > 0) out += fmt::format("KEEPALIVETIME: {}\r\n", opts_.Keepalive);
  out += "\r\n";
  return out;
}

void H3CGateway::RunTunnel(const rt::Context& ctx, rt::BufferedStream& bs, const std::string& first_line) {
  // The header block: "Cookie: svpnginfo=..." in the full form, "Cookie:<value>" in the
  // short one.
  std::optional<std::string> cookie;
  bool full = false;
  // Counts the bytes of the header block, starting with the first line, toward MaxTunnelHead.
  size_t head = first_line.size();
  // Collects the handshake's headers as a request for the intercept to see.
  HttpRequest seen{"NET_EXTEND", "/", "", "/", "", {}, ""};
  for (;;) {
    auto line = bs.read_line(MaxTunnelHead);
    if (!line) {
      env_.Events->Emitf("tunnel bad-request {}", rt::quote(line.error().message()));
      return;
    }
    head += line->size();
    // Checked after each line, so a head made of many short lines is also cut off at the limit.
    if (head > MaxTunnelHead) {
      env_.Events->Emit("tunnel bad-request head-too-large");
      return;
    }
    auto l = rt::trim(*line);
    // Lines are trimmed, so a blank or whitespace-only line ends the head.
    if (l.empty()) break;
    auto colon = l.find(':');
    // A line without a colon is skipped, not refused.
    if (colon == std::string::npos) continue;
    auto key = rt::to_lower(rt::trim(l.substr(0, colon)));
    auto value = rt::trim(l.substr(colon + 1));
    seen.Headers.emplace_back(rt::trim(l.substr(0, colon)), value);
    // Any of these headers marks the full form; without them the form is short, and the open event
    // reports which.
    if (key == "user-agent" || key == "host" || key == "mac-address") full = true;
    if (key != "cookie") continue;
    // The whole value is the cookie unless a part starts with svpnginfo=; that part then replaces
    // it, and the last such part wins.
    cookie = value;
    for (auto& part : rt::split_any(value, ";")) {
      auto p = rt::trim(part);
      if (rt::has_prefix(p, "svpnginfo=")) cookie = p.substr(10);
    }
  }
  if (env_.Intercept)
    if (auto answer = env_.Intercept(seen)) {
      (void)bs.write(std::string_view(fmt::format("HTTP/1.1 {} {}\r\n\r\n", answer->Status, HttpReason(answer->Status))));
      return;
    }
  std::optional<Login> login;
  if (cookie) {
    std::lock_guard lk(mu_);
    // Only the lookup runs under mu_; the login is copied out so the lock is not held any longer.
    if (auto it = cookies_.find(*cookie); it != cookies_.end()) login = it->second;
  }
  if (!login) {
    // Unknown and missing cookies get the same 403 and are told apart only in the event.
    env_.Events->Emit(cookie ? "tunnel refused cookie-unknown" : "tunnel refused no-cookie");
    (void)bs.write(std::string_view("HTTP/1.1 403 Forbidden\r\n\r\n"));
    return;
  }

  // The Tunnel lives on this stack frame, so tunnels_ and the backend callback must stop using it
  // before RunTunnel returns.
  Tunnel t(bs);
  t.User = login->User;
  t.Cookie = *cookie;
  t.Ip = login->Ip;
  // Packets the backend has for t.Ip come into this callback and are queued as packet frames.
  auto link = env_.Backend->Attach(t.Ip, [&t](std::span<const uint8_t> pkt) {
    // Packets too large for one frame cannot be carried; the sender's stack copes.
    if (pkt.size() <= frame::MaxPayload) t.GetQueue(frame::TypePacket, frame::SubtypePacket, pkt);
  });
  if (!link) {
    // An Attach failure goes to the operator log, and the client gets 503.
    env_.Log(fmt::format("attach {}: {}", t.Ip.text(), link.error()));
    (void)bs.write(std::string_view("HTTP/1.1 503 Service Unavailable\r\n\r\n"));
    return;
  }
  // Registered before the reply goes out, so that a fault command given right after the
  // client's handshake finds the tunnel; what it queues leaves after the reply.
  {
    std::lock_guard lk(mu_);
    tunnels_.insert(&t);
  }
  // When the reply cannot be written, the tunnel is unregistered, and anything a command queued
  // for it goes with it.
  if (auto w = bs.write(std::string_view(ParamsText(t.Ip))); !w) {
    std::lock_guard lk(mu_);
    tunnels_.erase(&t);
    return;
  }
  // Lifts the handshake's read deadline, so an open tunnel may stay silent for any length of time.
  bs.set_read_deadline(std::nullopt);
  env_.Events->Emitf("tunnel open cookie-ok user={} ip={} form={}", Word(t.User), t.Ip.text(),
                     full ? "full" : "short");

  // The writer thread sends what the backend and commands queue while the reader below waits on
  // the client; the jthread joins it when destroyed.
  std::jthread writer([&t] {
    pthread_setname_np(pthread_self(), "gs-tun-writer");
    t.WriteLoop();
  });
  std::string reason = "eof";
  while (!ctx.done()) {
    // BeforeRead learns whether the next ReadFrame can complete from the buffer without touching
    // the socket.
    t.BeforeRead(ctx, frame::StartsWithWholeFrame(bs.buffered()));
    auto f = frame::ReadFrame(bs);
    if (!f) {
      // EOF means the client hung up; any other read error, including a stream closed by
      // cancellation, is "error" until the check after the loop.
      reason = rt::is(f.error(), rt::ErrEOF) ? "eof" : "error";
      break;
    }
    // Marks the reader busy, so that frames queued while this frame is handled wait for the
    // reader's own flush instead of waking the writer.
    t.SetReaderBusy(true);
    switch (f->Type) {
      case frame::TypePacket:
        t.RxPackets.fetch_add(1, std::memory_order_relaxed);
        (*link)->Send(f->Payload);
        break;
      case frame::TypeKeepAlive:
        env_.Events->Emitf("keepalive user={} ip={}", Word(t.User), t.Ip.text());
        break;
      default:
        // A frame of an unknown type is logged and otherwise ignored, and the tunnel stays open.
        env_.Events->Emitf("frame type={} sub={} len={} user={}", f->Type, f->Subtype, f->Payload.size(),
                           Word(t.User));
    }
  }
  // A cancelled context overrides eof or error, so the gateway stopping is the reason given.
  if (ctx.done()) reason = "shutdown";
  {
    std::lock_guard lk(mu_);
    // Unregistered before Finish, so that no command reaches a tunnel that is being torn down.
    tunnels_.erase(&t);
  }
  t.Finish(*link, writer, reason, *env_.Events);
}

rt::Result<std::string> H3CGateway::GetCommand(const Command& c) {
  // The whole command runs under mu_, so no tunnel can open or close while it runs; each Queue
  // call takes only that tunnel's own lock.
  std::lock_guard lk(mu_);
  auto each = [&](auto fn) {
    for (auto* t : tunnels_) fn(*t);
    // Returns the number of registered tunnels for the reply, counting those whose queue refused
    // the frame.
    return tunnels_.size();
  };
  if (c.Verb == "status") {
    // Sorted so that the status reply lists addresses in a stable order.
    std::vector<rt::IP> sorted;
    for (auto* t : tunnels_) sorted.push_back(t->Ip);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> ips;
    for (auto ip : sorted) ips.push_back(ip.text());
    return fmt::format("family=h3c tunnels={} sessions={} addresses={}", tunnels_.size(), cookies_.size(),
                       ips.empty() ? "-" : Join(ips, ","));
  }
  // CommonTunnelCommand takes a verb and gives its result, or gives nullopt so the h3c verbs below
  // are tried.
  if (auto r = CommonTunnelCommand(c, {tunnels_.begin(), tunnels_.end()}, *env_.Events, logout_delay_)) return *r;
  if (c.Verb == "expire") {
    // Every cookie stops working: the next tunnel handshake is refused and the client must
    // log in again. Open tunnels stay up.
    auto n = cookies_.size();
    cookies_.clear();
    env_.Events->Emitf("expire cookies={}", n);
    return fmt::format("expired={}", n);
  }
  if (c.Verb == "close") {
    // The reason is set before the close frame is queued, so the closing event reports "close".
    auto n = each([](Tunnel& t) {
      t.SetReason("close");
      t.GetQueue(frame::TypeClose, 0, {});
    });
    env_.Events->Emitf("close tunnels={}", n);
    return fmt::format("closed={}", n);
  }
  if (c.Verb == "update") {
    if (c.Args.empty()) return rt::fail(rt::Error("update wants KEY=VALUE arguments (ROUTES=a,b DNS=c ...)"));
    std::string text;
    std::vector<std::string> keys;
    for (auto& a : c.Args) {
      auto eq = a.find('=');
      // A key must not be empty: both "=x" and "x" without '=' are refused before anything is
      // sent.
      if (eq == 0 || eq == std::string::npos) return rt::fail(rt::errorf("update: want KEY=VALUE, got {}", rt::quote(a)));
      std::string key = a.substr(0, eq);
      for (char& ch : key) {
        // Keys become upper case, with underscores turned into spaces; any other non-alphanumeric
        // character refuses the whole command.
        if (ch == '_') ch = ' ';  // EXCLUDE_ROUTES -> "EXCLUDE ROUTES"
        else if (!std::isalnum(static_cast<unsigned char>(ch))) return rt::fail(rt::errorf("update: bad key {}", rt::quote(key)));
        else ch = char(std::toupper(static_cast<unsigned char>(ch)));
      }
      // The event lists the keys as they were typed, not as converted.
      keys.push_back(a.substr(0, eq));
      // Each argument becomes one header-style line, split only at the first '=': "A=b=c" sends
      // "A: b=c".
      text += fmt::format("{}: {}\r\n", key, a.substr(eq + 1));
    }
    // One payload serves every tunnel; text stays alive while each tunnel appends it in the call
    // below.
    auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto n = each([&](Tunnel& t) { t.GetQueue(frame::TypeControl, frame::SubtypeNetUpdate, payload); });
    env_.Events->Emitf("update tunnels={} keys={}", n, Join(keys, ","));
    return fmt::format("updated={}", n);
  }
  return rt::fail(rt::errorf("unknown command {}", rt::quote(c.Verb)));
}

}  // namespace

rt::Result<std::unique_ptr<Family>> MakeH3c(const FamilyEnv& env) {
  // Each call makes a new gateway, which binds nothing until Start.
  return std::unique_ptr<Family>(new H3CGateway(env));
}

}  // namespace tools::gatesim
