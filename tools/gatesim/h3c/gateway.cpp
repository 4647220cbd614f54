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
#include "tools/gatesim/h3c/frame.hpp"
#include "tools/gatesim/stream_tunnel.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/words.hpp"

namespace tools::gatesim::h3c {

namespace {

// Caps both any single line of the NET_EXTEND header block and the whole block, with the first
// line counted.
constexpr size_t MaxTunnelHead = 64 * 1024;
// Frames of IP packets are read through this buffer; larger reads bypass it.
constexpr size_t ReadBuffer = 64 * 1024;
constexpr const char* LoginPath = "/_xml/login.cgi";
constexpr const char* LogoutPath = "/_xml/logout.cgi";

// Escapes only &, <, > and the double quote and copies every other byte as is; e.g. a<b becomes
// a&lt;b.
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
  std::string Cookie;

  // Packets beyond the queue's limit are dropped (a congested link), control frames always go.
  bool GetQueue(uint8_t type, uint8_t sub, std::span<const uint8_t> payload) {
    // Any type other than packet or close, keep-alive included, is queued as a control frame.
    auto kind = type == frame::TypePacket  ? Kind::Packet
                : type == frame::TypeClose ? Kind::Close
                                           : Kind::Control;
    // Queue receives the payload size and a callback that appends the encoded frame to a buffer it
    // supplies; the callback's result is AppendFrame's, false for a payload too large to carry.
    return Queue(kind, payload.size(),
                 [&](std::vector<uint8_t>& out) { return frame::AppendFrame(out, type, sub, payload); });
  }
};

class Gateway : public StreamFamily {
 public:
  using StreamFamily::StreamFamily;
  // Stop is called here, before cookies_ and the other members of this class are destroyed.
  ~Gateway() override { Stop(); }

  std::string Name() const override { return "h3c"; }

  // The family listens on one TLS address, so the list holds exactly one entry.
  rt::Result<std::vector<std::string>> Start() override {
    auto addr = StartTls();
    if (!addr) return rt::fail(addr.error());
    return std::vector<std::string>{*addr};
  }

  rt::Result<std::string> GetCommand(const Command& c) override;

 private:
  struct Login {
    std::string User;
    rt::IP Ip;
  };

  void Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) override;
  HttpResponse HandleHttp(const HttpRequest& r);
  HttpResponse GetLogin(const HttpRequest& r);
  HttpResponse Logout(const HttpRequest& r);
  void RunTunnel(const rt::Context& ctx, rt::BufferedStream& bs, const std::string& first_line);
  std::string ParamsText(rt::IP ip) const;
  std::optional<rt::IP> AllocateIp(const std::string& user);  // under mu_

  // Maps each cookie from a successful login to the user and address it was given; guarded by mu_,
  // emptied by expire and trimmed by logout.
  std::map<std::string, Login> cookies_;  // cookies that open a tunnel
};

void Gateway::Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) {
  // One buffer serves both the HTTP requests and, after takeover, the tunnel frames, so bytes the
  // client sent ahead are not lost between the two.
  rt::BufferedStream bs(std::move(tls), ReadBuffer);
  // Closing the stream on cancellation wakes a blocked read; the registration lasts for the whole
  // call.
  auto reg = ctx.on_cancel([&bs] { bs.close(); });
  ServeHttp(bs, *env_.Events, [this](const HttpRequest& r) { return HandleHttp(r); },
            [&](const std::string& line) {
              // A first line starting with NET_EXTEND leaves HTTP for good: the tunnel owns the
              // connection until it ends, and returning true stops ServeHttp.
              if (!rt::has_prefix(line, "NET_EXTEND")) return false;
              RunTunnel(ctx, bs, line);
              return true;
            });
}

HttpResponse Gateway::HandleHttp(const HttpRequest& r) {
  // A test's Intercept sees every request first and may answer any path, including the ones
  // handled below.
  if (env_.Intercept)
    if (auto answer = env_.Intercept(r)) return *answer;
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
    // The logout element is advertised only when the LogoutUrl option is on, the same condition
    // that routes the logout path below.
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
    // Any method other than POST gets 405 with an Allow header.
    if (r.Method != "POST") return HttpResponse{405, {{"Allow", "POST"}}, "method not allowed\n"};
    return GetLogin(r);
  }
  // Without the LogoutUrl option, or for a method other than GET or HEAD, the logout path falls
  // through to 404.
  if (r.Path == LogoutPath && opts_.LogoutUrl && get) return Logout(r);
  env_.Events->Emitf("not-found method={} path={}", r.Method, rt::quote(r.Path));
  return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found\n"};
}

HttpResponse Gateway::GetLogin(const HttpRequest& r) {
  auto bad = [&](std::string_view why) {
    env_.Events->Emitf("login bad-request {}", why);
    return HttpResponse{400, {{"Content-Type", "text/plain"}}, "bad login request\n"};
  };
  // The login XML arrives form-encoded in the request field; a missing or undecodable field,
  // unparsable XML or no data root all yield 400.
  auto xml = FormValue(r.Body, "request");
  if (!xml) return bad("no-request-field");
  pugi::xml_document doc;
  if (!doc.load_string(xml->c_str())) return bad("xml");
  auto data = doc.child("data");
  if (!data) return bad("no-data-element");
  // Absent username or password elements read as empty strings rather than failing.
  std::string user = data.child("username").text().get();
  std::string pass = data.child("password").text().get();

  bool ok = false;
  // There is no early exit: every account is checked, and any match is enough.
  for (auto& a : opts_.Accounts)
    if (a.User == user && SameSecret(a.Password, pass)) ok = true;

  auto reply = [](std::string_view result) {
    return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><result>{}</result><private></private>"
                       "<URL>/svpn/index.html</URL></data>\n",
                       XmlEscape(result));
  };
  if (!ok) {
    env_.Events->Emitf("login fail user={}", Word(user));
    // A failed login still gets a (pre-login) session cookie, as the client only reads the
    // result once it has found one; this one opens nothing.
    return HttpResponse{200,
                        {{"Content-Type", "text/xml; charset=utf-8"},
                         {"Set-Cookie", "svpnlang=CN; path=/"},
                         {"Set-Cookie", fmt::format("svpnginfo={}; path=/; secure; HttpOnly", RandomToken())}},
                        reply(opts_.FailMessage.empty() ? "Invalid username or password" : opts_.FailMessage)};
  }
  // The cookie is drawn before mu_ is taken; the address and the cookie entry are then set under
  // one lock, so concurrent logins see each other's addresses.
  std::string cookie = RandomToken();
  rt::IP ip;
  {
    std::lock_guard lk(mu_);
    auto got = AllocateIp(user);
    // When the pool has nothing left the reply is still 200 with an XML result, and no cookie is
    // set.
    if (!got) {
      env_.Events->Emitf("login fail user={} reason=no-address", Word(user));
      return HttpResponse{200, {{"Content-Type", "text/xml; charset=utf-8"}}, reply("No address available")};
    }
    ip = *got;
    cookies_[cookie] = Login{user, ip};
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

HttpResponse Gateway::Logout(const HttpRequest& r) {
  // The cookie is read before the delay, but the session it names is removed only after HoldLogout
  // returns.
  auto cookie = r.GetCookie("svpnginfo");
  std::optional<Login> gone;
  {
    // HoldLogout is handed the lock itself; the lock is dropped after it and taken again for the
    // lookup.
    std::unique_lock lk(mu_);
    // A slow gateway: the session ends, and the answer comes, only after the delay.
    HoldLogout(lk);
  }
  if (cookie) {
    std::lock_guard lk(mu_);
    if (auto it = cookies_.find(*cookie); it != cookies_.end()) {
      gone = it->second;
      cookies_.erase(it);
    }
  }
  // An unknown or absent cookie gets the same Success reply; only the event differs.
  if (gone)
    env_.Events->Emitf("logout user={} ip={}", Word(gone->User), gone->Ip.text());
  else
    env_.Events->Emit(cookie ? "logout unknown-cookie" : "logout no-cookie");
  return HttpResponse{200, {{"Content-Type", "text/xml; charset=utf-8"}},
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<data><result>Success</result></data>\n"};
}

// Addresses still bound to a cookie, plus those AddAddresses puts in, are excluded before the pool
// picks one for the user.
std::optional<rt::IP> Gateway::AllocateIp(const std::string& user) {
  std::set<uint32_t> used;
  for (auto& [c, l] : cookies_) used.insert(l.Ip.as4_uint());
  AddAddresses(used);
  return pool_.Take(user, used);
}

std::optional<rt::IP> ParamAddress(std::string_view lines) {
  for (auto& line : rt::split_any(lines, "\r\n")) {
    auto l = rt::trim(line);
    if (rt::has_prefix(l, "IPADDRESS:")) return rt::IP::parse4(rt::trim(l.substr(10)));
  }
  return std::nullopt;
}

std::string Gateway::ParamsText(rt::IP ip) const {
  std::vector<std::string> dns;
  for (auto& d : opts_.DnsServers()) dns.push_back(d.text());
  // The reply is shaped as an HTTP head: a status line, one NAME: value line per parameter, and a
  // blank line ending the block.
  std::string out = "HTTP/1.1 200 OK\r\n";
  out += fmt::format("IPADDRESS: {}\r\n", ip.text());
  out += fmt::format("SUBNETMASK: {}\r\n", opts_.Net.bits());
  out += fmt::format("GATEWAY: {}\r\n", opts_.GetGateway().text());
  out += fmt::format("DNS: {}\r\n", Join(dns, ","));
  // ROUTES and KEEPALIVETIME lines appear only when routes are configured or the keepalive is
  // positive.
  if (!opts_.Routes.empty()) out += fmt::format("ROUTES: {}\r\n", Join(opts_.Routes, ","));
  if (opts_.Keepalive > 0) out += fmt::format("KEEPALIVETIME: {}\r\n", opts_.Keepalive);
  out += "\r\n";
  return out;
}

void Gateway::RunTunnel(const rt::Context& ctx, rt::BufferedStream& bs, const std::string& first_line) {
  // The header block: "Cookie: svpnginfo=..." in the full form, "Cookie:<value>" in the
  // short one.
  std::optional<std::string> cookie;
  // The form only feeds the tunnel-open event: it counts as full once a User-Agent, Host or
  // Mac-Address header is seen.
  bool full = false;
  // The head budget starts with the first line, which ServeHttp has already read.
  size_t head = first_line.size();
  // For an Intercept: the headers, and the handshake as the client wrote it in the body.
  HttpRequest seen{"NET_EXTEND", "/", "", "/", "", {}, first_line};
  for (;;) {
    // These reads still run under the head deadline ServeHttp set before the takeover; it is
    // cleared only once the tunnel is open.
    auto line = bs.read_line(MaxTunnelHead);
    if (!line) {
      env_.Events->Emitf("tunnel bad-request {}", rt::quote(line.error().message()));
      return;
    }
    head += line->size();
    seen.Body += *line;
    if (head > MaxTunnelHead) {
      env_.Events->Emit("tunnel bad-request head-too-large");
      return;
    }
    auto l = rt::trim(*line);
    if (l.empty()) break;
    auto colon = l.find(':');
    // Lines without a colon are skipped here, where ReadHttpRequest would reject them.
    if (colon == std::string::npos) continue;
    auto key = rt::to_lower(rt::trim(l.substr(0, colon)));
    auto value = rt::trim(l.substr(colon + 1));
    seen.Headers.emplace_back(rt::trim(l.substr(0, colon)), value);
    if (key == "user-agent" || key == "host" || key == "mac-address") full = true;
    if (key != "cookie") continue;
    // In the short form the whole value is the cookie; a svpnginfo= part replaces it, the last one
    // winning. E.g. "a=1; svpnginfo=XYZ" gives XYZ.
    cookie = value;
    for (auto& part : rt::split_any(value, ";")) {
      auto p = rt::trim(part);
      if (rt::has_prefix(p, "svpnginfo=")) cookie = p.substr(10);
    }
  }
  // A test's own parameter lines for this tunnel come as the body of a 200 answer.
  std::optional<std::string> params;
  // An Intercept answer other than a 200 with a body ends the handshake with just that status
  // line; a 200 body replaces the generated parameter lines.
  if (env_.Intercept)
    if (auto answer = env_.Intercept(seen)) {
      if (answer->Status != 200 || answer->Body.empty()) {
        (void)bs.write(
            std::string_view(fmt::format("HTTP/1.1 {} {}\r\n\r\n", answer->Status, HttpReason(answer->Status))));
        return;
      }
      params = answer->Body;
    }
  std::optional<Login> login;
  // Only the lookup holds mu_; the login is copied out, so a later expire or logout leaves this
  // tunnel alone.
  if (cookie) {
    std::lock_guard lk(mu_);
    if (auto it = cookies_.find(*cookie); it != cookies_.end()) login = it->second;
  }
  if (!login) {
    env_.Events->Emit(cookie ? "tunnel refused cookie-unknown" : "tunnel refused no-cookie");
    (void)bs.write(std::string_view("HTTP/1.1 403 Forbidden\r\n\r\n"));
    return;
  }

  // Tunnel wraps the same buffered stream, and the backend callback and the writer thread both
  // capture it by reference, so it must outlive them.
  Tunnel t(bs);
  t.User = login->User;
  t.Cookie = *cookie;
  t.Ip = login->Ip;
  // An IPADDRESS line in Intercept parameters overrides the login's address, so the backend
  // attaches the address the client is told.
  if (params)
    if (auto ip = ParamAddress(*params)) t.Ip = *ip;
  // Packets the backend sends to this address are framed and queued on the tunnel from the
  // backend's side.
  auto link = env_.Backend->Attach(t.Ip, [&t](std::span<const uint8_t> pkt) {
    // Packets too large for one frame cannot be carried; the sender's stack copes.
    if (pkt.size() <= frame::MaxPayload) t.GetQueue(frame::TypePacket, frame::SubtypePacket, pkt);
  });
  if (!link) {
    env_.Log(fmt::format("attach {}: {}", t.Ip.text(), link.error()));
    (void)bs.write(std::string_view("HTTP/1.1 503 Service Unavailable\r\n\r\n"));
    return;
  }
  // Intercept parameters get a status line in front and a blank line after; otherwise ParamsText
  // builds the whole reply.
  auto reply = params ? "HTTP/1.1 200 OK\r\n" + *params + "\r\n" : ParamsText(t.Ip);
  if (!Open(t, reply)) return;
  // The head deadline left by ServeHttp is cleared, since a tunnel may stay silent for far longer.
  bs.set_read_deadline(std::nullopt);
  env_.Events->Emitf("tunnel open cookie-ok user={} ip={} form={}", Word(t.User), t.Ip.text(),
                     full ? "full" : "short");

  // This thread writes the frames queued by the backend callback and by commands, while the loop
  // below only reads.
  std::jthread writer([&t] {
    pthread_setname_np(pthread_self(), "gs-tun-writer");
    t.WriteLoop();
  });
  // Stays eof when the loop ends because the context was cancelled.
  std::string reason = "eof";
  while (!ctx.done()) {
    // Tells the tunnel whether the next frame is already fully buffered, so that ReadFrame will
    // not wait on the network.
    t.BeforeRead(ctx, frame::StartsWithWholeFrame(bs.buffered()));
    auto f = frame::ReadFrame(bs);
    if (!f) {
      reason = rt::is(f.error(), rt::ErrEOF) ? "eof" : "error";
      break;
    }
    t.SetReaderBusy(true);
    switch (f->Type) {
      case frame::TypePacket:
        t.RxPackets.fetch_add(1, std::memory_order_relaxed);
        (*link)->Send(f->Payload);
        break;
      case frame::TypeKeepAlive:
        env_.Events->Emitf("keepalive user={} ip={}", Word(t.User), t.Ip.text());
        break;
      // Any other type, control and close from the client included, is only logged.
      default:
        env_.Events->Emitf("frame type={} sub={} len={} user={}", f->Type, f->Subtype, f->Payload.size(),
                           Word(t.User));
    }
  }
  Close(t, ctx, *link, writer, reason);
}

rt::Result<std::string> Gateway::GetCommand(const Command& c) {
  // The whole command runs under mu_, which also covers the cookies_ that status and expire read
  // and clear.
  std::lock_guard lk(mu_);
  auto each = [&](auto fn) { return Each<Tunnel>(fn); };
  if (c.Verb == "status") {
    return fmt::format("family=h3c tunnels={} sessions={} addresses={}", OpenCount(), cookies_.size(),
                       Addresses());
  }
  // Status is answered ahead of the shared commands; a verb CommonCommand handles never reaches
  // the ones below.
  if (auto r = CommonCommand(c)) return *r;
  if (c.Verb == "expire") {
    // Every cookie stops working: the next tunnel handshake is refused and the client must
    // log in again. Open tunnels stay up.
    auto n = cookies_.size();
    cookies_.clear();
    env_.Events->Emitf("expire cookies={}", n);
    return fmt::format("expired={}", n);
  }
  if (c.Verb == "close") {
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
      // A leading '=' or no '=' at all is refused; an empty value after '=' is accepted.
      if (eq == 0 || eq == std::string::npos) return rt::fail(rt::errorf("update: want KEY=VALUE, got {}", rt::quote(a)));
      std::string key = a.substr(0, eq);
      for (char& ch : key) {
        if (ch == '_') ch = ' ';  // EXCLUDE_ROUTES -> "EXCLUDE ROUTES"
        else if (!std::isalnum(static_cast<unsigned char>(ch))) return rt::fail(rt::errorf("update: bad key {}", rt::quote(key)));
        else ch = char(std::toupper(static_cast<unsigned char>(ch)));
      }
      // The event lists the keys as typed, before the rewriting.
      keys.push_back(a.substr(0, eq));
      text += fmt::format("{}: {}\r\n", key, a.substr(eq + 1));
    }
    // One payload holding all the lines goes to every open tunnel as a single net-update control
    // frame.
    auto payload = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    auto n = each([&](Tunnel& t) { t.GetQueue(frame::TypeControl, frame::SubtypeNetUpdate, payload); });
    env_.Events->Emitf("update tunnels={} keys={}", n, Join(keys, ","));
    return fmt::format("updated={}", n);
  }
  return rt::fail(rt::errorf("unknown command {}", rt::quote(c.Verb)));
}

}  // namespace

rt::Result<std::unique_ptr<Family>> MakeFamily(const FamilyEnv& env) {
  // Always succeeds.
  return std::unique_ptr<Family>(new Gateway(env));
}

}  // namespace tools::gatesim::h3c
