// The VONE family: one TLS port carrying the web portal under /vone/ (login options, captcha
// picture, password login, portal settings, security check, logout, session refresh) and the
// framed tunnel, whose login request presents the portal's session identifier and whose data
// frames carry the client's IP packets to and from the backend.
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/text.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/stream_tunnel.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/vone/captcha.hpp"
#include "tools/gatesim/vone/frame.hpp"
#include "tools/gatesim/words.hpp"

namespace tools::gatesim::vone {

namespace {

// Reads between HTTP requests may idle this long; once a request has begun, its head must arrive
// within HeadTimeout.
constexpr auto IdleHttp = std::chrono::seconds(120);
constexpr auto HeadTimeout = std::chrono::seconds(30);
constexpr size_t ReadBuffer = 64 * 1024;
// Portal sessions nobody logged in with are forgotten, oldest first, beyond this many.
constexpr size_t MaxAnonymousSessions = 4096;
constexpr const char* SessionCookie = "topafasfasfassession_id";

// Codes after which the gateway forgets the web session too: the client must log in again.
bool EndsWebSession(uint32_t code) { return code == 39 || code == 42 || code == 50 || code == 52 || code == 57; }

// One open tunnel.
struct Tunnel : StreamTunnel {
  using StreamTunnel::StreamTunnel;
  // The portal session identifier that the login request presented, so commands can end that web
  // session along with the tunnel.
  std::string SessionID;

  // Hands Queue the kind, the payload size and a callback that appends the framed payload to the
  // buffer it is given.
  bool Send(Kind kind, uint32_t type, std::span<const uint8_t> payload) {
    return Queue(kind, payload.size(), [&](std::vector<uint8_t>& out) { return frame::AppendFrame(out, type, payload); });
  }
  // An error frame ends the session: the gateway hangs up once it went out.
  bool SendError(uint32_t code) { return Send(Kind::Close, frame::TypeError, frame::ErrorPayload(code)); }
};

// A portal session, from the first request on; it opens tunnels once a password login
// succeeded in it.
struct WebSession {
  std::string User;  // set by the login
  // Set together with User by a successful login.
  rt::IP Ip;
  bool LoggedIn = false;
  std::string Captcha;  // the text of the last picture handed out, until a password attempt uses it
  int Failures = 0;     // rejected password attempts in this session
  uint64_t Serial = 0;  // creation order, for forgetting the oldest
};

// Writes the pairs as a brace-wrapped list of key:"value" entries, so {{"Ret","0"}} becomes
// {Ret:"0"}; values go in unchanged.
std::string Blob(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> parts;
  for (auto& [k, v] : kv) parts.push_back(fmt::format("{}:\"{}\"", k, v));
  return "{" + Join(parts, ",") + "}";
}

HttpResponse BlobResponse(int status, const std::vector<std::pair<std::string, std::string>>& kv) {
  return HttpResponse{status, {{"Content-Type", "text/html; charset=utf-8"}}, Blob(kv) + "\n"};
}

// The client's own count of failed logins, taken from its cookie; a missing or unreadable cookie
// counts as 0.
int LoginErrNum(const HttpRequest& r) {
  auto v = r.GetCookie("login_err_num");
  int n = 0;
  if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) return 0;
  return n;
}

class Gateway : public StreamFamily {
 public:
  // The captcha mode starts from the options; the captcha command changes it later under mu_.
  explicit Gateway(const FamilyEnv& env) : StreamFamily(env), captcha_mode_(env.Opts->Captcha) {}
  ~Gateway() override { Stop(); }

  std::string Name() const override { return "vone"; }

  rt::Result<std::vector<std::string>> Start() override {
    rt::TlsOptions tls;
    // Gateways of this family speak TLS 1.0 with RSA key exchange; such suites need the
    // lowest security level.
    tls.security_level = 0;
    tls.min_version = rt::TLS1_0;
    // TlsMode "1.0" pins the version and a single suite; any other mode allows newer versions with
    // a wider suite list.
    if (opts_.TlsMode == "1.0") {
      tls.max_version = rt::TLS1_0;
      tls.cipher_list = "AES128-SHA";
    } else {
      tls.cipher_list = "AES128-SHA:AES256-SHA:DES-CBC3-SHA:HIGH:!aNULL:!eNULL";
    }
    // The certificate gets an RSA key, which the RSA key exchange suites above need.
    auto addr = StartTls(tls, rt::KeyType::RSA);
    if (!addr) return rt::fail(addr.error());
    return std::vector<std::string>{*addr};
  }

  rt::Result<std::string> GetCommand(const Command& c) override;

 private:
  using SetCookies = std::vector<std::string>;
  void Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) override;
  HttpResponse HandleHttp(const HttpRequest& r);
  HttpResponse Portal(const HttpRequest& r);
  HttpResponse AuthParam();
  HttpResponse Gid(const HttpRequest& r);
  HttpResponse UserPswd(const HttpRequest& r);
  HttpResponse UserOpParam(const HttpRequest& r);
  HttpResponse Logout(const HttpRequest& r);
  HttpResponse Reopen(const HttpRequest& r);
  // The request's session, made (with its cookie added to `resp`) when it has none.
  std::string SessionOf(const HttpRequest& r, HttpResponse& resp);  // under mu_
  void RunTunnel(const rt::Context& ctx, rt::BufferedStream& bs, bool connect);
  frame::LoginReply Reply(rt::IP ip) const;
  std::optional<rt::IP> AllocateIp(const std::string& user);  // under mu_

  // Anonymous and logged-in sessions share this map; eviction in SessionOf only ever picks
  // anonymous ones.
  std::map<std::string, WebSession> sessions_;  // by session identifier
  uint64_t serial_ = 0;
  std::string captcha_mode_;
  // Zero means tunnel logins are not refused.
  uint32_t refuse_code_ = 0;  // "refuse": tunnel logins get this error code
};

// Serves one connection: HTTP requests in a keep-alive loop, until one turns the connection into a
// tunnel, after which RunTunnel keeps it to the end.
void Gateway::Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) {
  rt::BufferedStream bs(std::move(tls), ReadBuffer);
  // Cancelling the server context closes the stream, so a blocked peek or read returns and the
  // loop ends.
  auto reg = ctx.on_cancel([&bs] { bs.close(); });
  for (;;) {
    bs.set_read_deadline(rt::Clock::now() + IdleHttp);
    // Peeking leaves the byte in the buffer for whichever reader follows.
    auto first = bs.peek();
    if (!first) return;  // the client went away (or idled out) between requests
    bs.set_read_deadline(rt::Clock::now() + HeadTimeout);
    // A tunnel starts with a frame (its magic is zero) or with the CONNECT preamble.
    if (*first == 0) {
      RunTunnel(ctx, bs, false);
      return;
    }
    auto line = bs.read_line(MaxHead);
    if (!line) return;
    auto req = ReadHttpRequest(bs, *line);
    if (!req) {
      env_.Events->Emitf("http bad-request {}", rt::quote(req.error().message()));
      HttpResponse bad{400, {}, "bad request\n"};
      (void)WriteHttpResponse(bs, bad, false);
      return;
    }
    if (req->Method == "CONNECT") {
      // The tunnel's preamble: answered like a proxy would, then the frames follow.
      if (!bs.write(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"))) return;
      RunTunnel(ctx, bs, true);
      return;
    }
    // The request is handled with no read deadline; the next iteration sets the idle one again.
    bs.set_read_deadline(std::nullopt);
    auto resp = HandleHttp(*req);
    bool keep = req->GetKeepAlive();
    // The loop ends when a write fails or when the request did not ask to keep the connection.
    if (!WriteHttpResponse(bs, resp, keep, req->Method == "HEAD") || !keep) return;
  }
}

HttpResponse Gateway::HandleHttp(const HttpRequest& r) {
  // An Intercept hook, when set, answers before any route and can override all of them.
  if (env_.Intercept)
    if (auto answer = env_.Intercept(r)) return *answer;
  // HEAD is routed like GET.
  const bool get = r.Method == "GET" || r.Method == "HEAD";
  const bool post = r.Method == "POST";
  if (r.Path == "/" && get) return Portal(r);
  if (r.Path == "/vone/login/auth_param" && (get || post)) return AuthParam();
  if (r.Path == "/vone/login/gid" && get) return Gid(r);
  if (r.Path == "/vone/login/user_pswd") {
    if (!post) return HttpResponse{405, {{"Allow", "POST"}}, "method not allowed\n"};
    return UserPswd(r);
  }
  if (r.Path == "/vone/portal/user_op_param" && (get || post)) return UserOpParam(r);
  // The security check passes whatever the client sends; only the body's size is recorded.
  if (r.Path == "/vone/login/client_sec_check" && post) {
    env_.Events->Emitf("sec-check bytes={}", r.Body.size());
    return BlobResponse(200, {{"result", "pass"}, {"level", "0"}});
  }
  if (r.Path == "/vone/login/logout" && post) return Logout(r);
  if (r.Path == "/vone/reopen" && get) return Reopen(r);
  env_.Events->Emitf("not-found method={} path={}", r.Method, rt::quote(r.Path));
  return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found\n"};
}

std::string Gateway::SessionOf(const HttpRequest& r, HttpResponse& resp) {
  // Mu_ must be held. A cookie is reused only when it names a session still in the map; a missing
  // or stale cookie gets a new session and a new cookie.
  if (auto c = r.GetCookie(SessionCookie); c && sessions_.contains(*c)) return *c;
  size_t anonymous = 0;
  for (auto& [id, s] : sessions_) anonymous += s.LoggedIn ? 0 : 1;
  // With 4096 anonymous sessions already present, the anonymous one with the lowest Serial is
  // erased, so the count stays at 4096 once the new one is added.
  if (anonymous >= MaxAnonymousSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (!it->second.LoggedIn && (oldest == sessions_.end() || it->second.Serial < oldest->second.Serial)) oldest = it;
    sessions_.erase(oldest);
  }
  std::string id = RandomToken();
  // Creating the entry with a fresh Serial marks it as the newest for eviction.
  sessions_[id].Serial = ++serial_;
  resp.Headers.emplace_back("Set-Cookie", fmt::format("{}={}; path=/; secure; HttpOnly", SessionCookie, id));
  return id;
}

HttpResponse Gateway::Portal(const HttpRequest& r) {
  HttpResponse resp{200,
                    {{"Content-Type", "text/html; charset=utf-8"}},
                    "<!DOCTYPE html><html><head><title>SSL VPN (simulated)</title></head><body>"
                    "<p>Local SSL VPN gateway simulator. Use the client to connect.</p></body></html>\n"};
  std::lock_guard lk(mu_);
  // The portal page only makes sure the visitor has a session cookie.
  SessionOf(r, resp);
  env_.Events->Emit("portal");
  return resp;
}

HttpResponse Gateway::AuthParam() {
  std::string mode;
  {
    std::lock_guard lk(mu_);
    // The mode is copied under mu_ because the captcha command may change it at the same time.
    mode = captcha_mode_;
  }
  env_.Events->Emitf("auth-param captcha={}", mode);
  return BlobResponse(200, {{"pswd", "on"},
                            {"cert", "off"},
                            {"anony_switch", "off"},
                            {"twofactor", "off"},
                            {"twofactor_hide", "on"},
                            {"gid", mode},
                            {"check_client_before_login", "off"},
                            {"plugin", "off"},
                            {"mlink", "off"},
                            {"show_cert", "off"},
                            {"tos_version", "3.3.005"},
                            {"help_url", "/help.html"}});
}

HttpResponse Gateway::Gid(const HttpRequest& r) {
  HttpResponse resp{200, {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}}, ""};
  // Every picture request draws a new text, which replaces any earlier unused one in the session.
  std::string text = captcha::NewText();
  {
    std::lock_guard lk(mu_);
    sessions_[SessionOf(r, resp)].Captcha = text;
  }
  // The picture is drawn after the lock is released.
  auto png = captcha::Picture(text);
  resp.Body.assign(png.begin(), png.end());
  // The text is no secret of the user's: tests and the demo answer the picture from it.
  env_.Events->Emitf("captcha text={}", text);
  return resp;
}

HttpResponse Gateway::UserPswd(const HttpRequest& r) {
  auto user = FormValue(r.Body, "U");
  auto pass = FormValue(r.Body, "P");
  auto gid = FormValue(r.Body, "Gid");
  const int err_num = LoginErrNum(r);
  // A missing user or password answers Ret 4 without touching any session or failure count.
  if (!user || !pass) {
    env_.Events->Emitf("login bad-request {}", user ? "no-password" : "no-user");
    return BlobResponse(200, {{"Ret", "4"}, {"user_err_num", "0"}, {"msg", "bad request"}});
  }
  bool ok = false;
  // The loop goes on after a match; ok only records whether any account fits.
  for (auto& a : opts_.Accounts)
    if (a.User == *user && SameSecret(a.Password, *pass)) ok = true;

  HttpResponse resp{200, {{"Content-Type", "text/html; charset=utf-8"}}, ""};
  std::lock_guard lk(mu_);
  std::string id = SessionOf(r, resp);
  auto& s = sessions_[id];
  // Mode "on" always asks for the captcha, "auto" asks only after a failure in this session or
  // when the client's cookie reports earlier failures, and "off" never asks.
  const bool wanted = captcha_mode_ == "on" || (captcha_mode_ == "auto" && (s.Failures > 0 || err_num > 0));
  const bool given = gid && !gid->empty();
  // A picture answers one attempt only.
  std::string expected = std::exchange(s.Captcha, "");
  // When the captcha is wanted, it passes only if a picture was handed out since the last attempt
  // and the answer matches it, ignoring case.
  const bool captcha_ok = !wanted || (!expected.empty() && given && rt::equal_fold(*gid, expected));
  // Every rejection raises the session's failure count, which is sent back as user_err_num and
  // makes "auto" mode ask for the captcha next time.
  auto fail = [&](std::string_view reason, int ret, std::string_view msg) {
    s.Failures++;
    env_.Events->Emitf("login fail user={} reason={} login_err_num={}", Word(*user), reason, err_num);
    resp.Body = fmt::format("{{\"Ret\":{},\"user_err_num\":\"{}\",\"msg\":\"{}\"}}\n", ret, s.Failures, msg);
    return resp;
  };
  // The captcha is checked before the password, so a wrong captcha answers Ret 2 even when the
  // password is correct.
  if (!captcha_ok) return fail(given ? "captcha" : "no-captcha", 2, "captcha is wrong");
  if (!ok) return fail("password", 1, "user name or password is wrong");
  // An address is taken only once both checks pass; an empty pool answers Ret 3.
  auto ip = AllocateIp(*user);
  if (!ip) return fail("no-address", 3, "no address available");

  // A login gets a session identifier of its own; the one from before the login opens nothing.
  std::string fresh = RandomToken();
  // The new session starts logged in, with no captcha and no failures; after the erase, the old
  // identifier and the reference s into it are gone.
  WebSession done{*user, *ip, true, "", 0, ++serial_};
  sessions_.erase(id);
  sessions_[fresh] = done;
  resp.Headers.emplace_back("Set-Cookie", fmt::format("{}={}; path=/; secure; HttpOnly", SessionCookie, fresh));
  resp.Headers.emplace_back("Set-Cookie", fmt::format("cgid={}; path=/", RandomToken()));
  resp.Body = "{\"Ret\":0,\"user_err_num\":\"0\"}\n";
  env_.Events->Emitf("login ok user={} ip={} captcha={} login_err_num={}", Word(*user), ip->text(),
                     wanted ? "yes" : "no", err_num);
  return resp;
}

HttpResponse Gateway::UserOpParam(const HttpRequest& r) {
  auto id = r.GetCookie(SessionCookie);
  std::optional<WebSession> s;
  {
    std::lock_guard lk(mu_);
    // The session is copied under mu_, so the answer is built after unlocking, from a stable
    // snapshot.
    if (id)
      if (auto it = sessions_.find(*id); it != sessions_.end() && it->second.LoggedIn) s = it->second;
  }
  // A missing cookie, an unknown identifier and an anonymous session all get 403 with Ret 1.
  if (!s) {
    env_.Events->Emit("portal-info no-session");
    return BlobResponse(403, {{"Ret", "1"}});
  }
  env_.Events->Emitf("portal-info user={}", Word(s->User));
  return BlobResponse(200, {{"username", s->User},
                            {"ip", s->Ip.text()},
                            {"pf", "on"},
                            {"netacc", "on"},
                            {"va", "off"},
                            {"cifs", "off"},
                            {"ftp", "off"},
                            {"compress", "off"},
                            {"change_pswd", "on"},
                            {"logout", "on"},
                            {"alg", "AES128-SHA"},
                            {"protocal", "tls1.0"},
                            {"sm_priority", "off"},
                            {"tos_version", "3.3.005"},
                            {"welcome_msg", "simulated gateway"}});
}

HttpResponse Gateway::Logout(const HttpRequest& r) {
  auto id = r.GetCookie(SessionCookie);
  // A missing proxy_type cookie counts as not "0".
  const bool proxy_type = r.GetCookie("proxy_type") == "0";
  std::optional<WebSession> gone;
  {
    std::unique_lock lk(mu_);
    // A slow gateway: the session ends, and the answer comes, only after the delay.
    HoldLogout(lk);
    // Only a logged-in session is removed; anonymous or unknown identifiers leave the map alone
    // and still get Ret 0.
    if (id)
      if (auto it = sessions_.find(*id); it != sessions_.end() && it->second.LoggedIn) {
        gone = it->second;
        sessions_.erase(it);
      }
  }
  if (gone)
    env_.Events->Emitf("logout user={} ip={} proxy_type={}", Word(gone->User), gone->Ip.text(), proxy_type ? "0" : "-");
  else
    env_.Events->Emit(id ? "logout unknown-session" : "logout no-session");
  return BlobResponse(200, {{"Ret", "0"}});
}

HttpResponse Gateway::Reopen(const HttpRequest& r) {
  // Here the session identifier comes from the query string, not from the cookie.
  auto id = FormValue(r.Query, "sv_sessionid");
  std::optional<std::string> user;
  {
    std::lock_guard lk(mu_);
    if (id)
      if (auto it = sessions_.find(*id); it != sessions_.end() && it->second.LoggedIn) user = it->second.User;
  }
  if (!user) {
    env_.Events->Emit(id ? "reopen unknown-session" : "reopen no-session");
    return BlobResponse(403, {{"Ret", "1"}});
  }
  env_.Events->Emitf("reopen user={}", Word(*user));
  return BlobResponse(200, {{"Ret", "0"}});
}

std::optional<rt::IP> Gateway::AllocateIp(const std::string& user) {
  // Collects the addresses held by logged-in sessions, adds those from AddAddresses, and lets the
  // pool choose for the user outside that set.
  std::set<uint32_t> used;
  for (auto& [id, s] : sessions_)
    if (s.LoggedIn) used.insert(s.Ip.as4_uint());
  AddAddresses(used);
  return pool_.Take(user, used);
}

frame::LoginReply Gateway::Reply(rt::IP ip) const {
  frame::LoginReply r;
  r.ClientIP = ip;
  r.Netmask = rt::IP::v4(NetMask(opts_.Net));
  auto dns = opts_.DnsServers();
  for (size_t i = 0; i < r.Dns.size(); i++) r.Dns[i] = i < dns.size() ? dns[i] : rt::IP::v4(0u);
  r.Wins = {rt::IP::v4(0u), rt::IP::v4(0u)};
  // Without a keep-alive limit the client is told the session never times out.
  r.NeverTimeout = opts_.Keepalive == 0;
  // The current time as 32-bit seconds since the epoch.
  r.ServerTime = uint32_t(std::time(nullptr));
  // Each route that parses as an IPv4 network becomes a type-0 rule; routes that do not parse are
  // skipped.
  for (auto& route : opts_.Routes)
    if (auto p = ParseNet4(route)) r.Rules.push_back(frame::Rule{*p, 0});
  // A rule of another type (a denial) that must not become a route on the client.
  r.Rules.push_back(frame::Rule{*rt::Prefix::parse("192.0.2.0/24"), 1});
  return r;
}

void Gateway::RunTunnel(const rt::Context& ctx, rt::BufferedStream& bs, bool connect) {
  // Reached after the HTTP layer saw a leading zero byte or answered CONNECT; the first frame must
  // be a login, and anything else ends the connection with no reply.
  auto first = frame::ReadFrame(bs);
  if (!first) {
    env_.Events->Emitf("tunnel bad-request {}", rt::quote(first.error().message()));
    return;
  }
  if (first->Type != frame::TypeLogin) {
    env_.Events->Emitf("tunnel bad-request first-frame-type={}", first->Type);
    return;
  }
  auto req = frame::ParseLoginRequest(first->Payload);
  if (!req) {
    env_.Events->Emitf("tunnel bad-request {}", rt::quote(req.error().message()));
    return;
  }
  // Refusals write an error frame straight to the stream, since no Tunnel or writer exists yet.
  auto refuse = [&](uint32_t code, std::string_view why) {
    env_.Events->Emitf("tunnel refused {} code={} variant={}", why, code, req->Variant);
    std::vector<uint8_t> out;
    frame::AppendFrame(out, frame::TypeError, frame::ErrorPayload(code));
    (void)bs.write(rt::CBytes(out));
  };
  std::optional<WebSession> session;
  uint32_t refuse_code = 0;
  {
    std::lock_guard lk(mu_);
    // The session and the refuse code are copied under mu_, so later logouts or commands do not
    // change the copies.
    if (auto it = sessions_.find(req->SessionID); it != sessions_.end() && it->second.LoggedIn) session = it->second;
    refuse_code = refuse_code_;
  }
  // An unknown or anonymous session gets 39 (session-invalid) before any refuse code set by
  // command is considered.
  if (!session) return refuse(39, "session-unknown");
  if (refuse_code) return refuse(refuse_code, "by-command");

  Tunnel t(bs);
  t.User = session->User;
  t.SessionID = req->SessionID;
  t.Ip = session->Ip;
  // Backend packets for this address are queued as data frames, which the writer thread sends to
  // the client.
  auto link = env_.Backend->Attach(t.Ip, [&t](std::span<const uint8_t> pkt) {
    // Packets too large for one frame cannot be carried; the sender's stack copes.
    if (pkt.size() <= frame::MaxPayload) t.Send(FrameQueue::Kind::Packet, frame::TypeData, pkt);
  });
  if (!link) {
    env_.Log(fmt::format("attach {}: {}", t.Ip.text(), link.error()));
    // When the backend cannot attach the address, the gateway answers 53 (busy).
    return refuse(53, "backend");
  }
  std::vector<uint8_t> reply;
  frame::AppendFrame(reply, frame::TypeLoginReply, frame::LoginReplyPayload(Reply(t.Ip)));
  // Open receives the login reply already framed; when it fails, the tunnel ends here.
  if (!Open(t, std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()))) return;
  env_.Events->Emitf("tunnel login user={} ip={} variant={} connect={} client-ip={}", Word(t.User), t.Ip.text(),
                     req->Variant, connect ? "yes" : "no", req->ClientIP ? req->ClientIP->text() : "-");

  // This thread writes the frames queued by the backend callback, by commands and by the timeout
  // path, while the loop below reads.
  std::jthread writer([&t] {
    pthread_setname_np(pthread_self(), "gs-vone-writer");
    t.WriteLoop();
  });
  // A client that sends nothing (not even keep-alives) for three intervals has timed out.
  const auto idle = opts_.Keepalive > 0 ? std::optional(std::chrono::seconds(3 * opts_.Keepalive)) : std::nullopt;
  bs.set_read_deadline(std::nullopt);
  std::string reason = "eof";
  bool confirmed = false, early_seen = false;
  while (!ctx.done()) {
    // A deadline is set only when no whole frame is buffered, since otherwise ReadFrame will not
    // wait.
    bool whole = frame::StartsWithWholeFrame(bs.buffered());
    t.BeforeRead(ctx, whole);
    // With Keepalive 20 the deadline lies 60 seconds ahead; with Keepalive 0, reads have no
    // deadline at all.
    if (!whole && idle) bs.set_read_deadline(rt::Clock::now() + *idle);
    auto f = frame::ReadFrame(bs);
    if (!f) {
      // A timeout sends error 50 (timeout) and flushes it before the loop ends, so the client
      // learns why.
      if (rt::is(f.error(), rt::ErrTimeout)) {
        t.SetReason("timeout");
        t.SendError(50);
        t.SetReaderBusy(false);
        (void)t.Flush();
        reason = "timeout";
      } else if (rt::is(f.error(), rt::ErrEOF) || rt::is(f.error(), rt::ErrClosed)) {
        reason = "eof";
      } else {
        reason = "error";
        env_.Events->Emitf("tunnel bad-frame {} user={}", rt::quote(f.error().message()), Word(t.User));
      }
      break;
    }
    t.SetReaderBusy(true);
    switch (f->Type) {
      case frame::TypeData:
        // Data before HandshakeDone is dropped and reported once per tunnel.
        if (!confirmed) {
          // Packets before the client confirmed the parameters have nowhere to go.
          if (!early_seen) env_.Events->Emitf("tunnel early-data user={}", Word(t.User));
          early_seen = true;
          break;
        }
        t.RxPackets.fetch_add(1, std::memory_order_relaxed);
        // Empty data frames are counted but not sent to the backend.
        if (!f->Payload.empty()) (*link)->Send(f->Payload);
        break;
      case frame::TypeHandshakeDone:
        // Only the first HandshakeDone is reported; later ones change nothing.
        if (!confirmed)
          env_.Events->Emitf("tunnel open user={} ip={} variant={}", Word(t.User), t.Ip.text(), req->Variant);
        confirmed = true;
        break;
      case frame::TypeKeepAlive:
      case frame::TypeKeepAliveNoTimeout:
        env_.Events->Emitf("keepalive type={} user={} ip={}", f->Type, Word(t.User), t.Ip.text());
        break;
      default:
        env_.Events->Emitf("frame type={} len={} user={}", f->Type, f->Payload.size(), Word(t.User));
    }
  }
  // Every exit from the loop reaches Close with its reason; a loop that ends because the context
  // is done keeps "eof".
  Close(t, ctx, *link, writer, reason);
}

rt::Result<std::string> Gateway::GetCommand(const Command& c) {
  // Every command runs under mu_, so requests never see session edits or changes to refuse_code_
  // and captcha_mode_ half made.
  std::lock_guard lk(mu_);
  auto each = [&](auto fn) { return Each<Tunnel>(fn); };
  // Ends every tunnel with an error frame; codes that end the web session end it here too.
  auto send_error = [&](uint32_t code, const std::string& why) {
    // For each open tunnel, records the reason and queues the error frame; codes 39, 42, 50, 52
    // and 57 also erase that tunnel's web session.
    auto n = each([&](Tunnel& t) {
      t.SetReason(why);
      t.SendError(code);
      if (EndsWebSession(code)) sessions_.erase(t.SessionID);
    });
    return n;
  };
  if (c.Verb == "status") {
    size_t logged_in = 0;
    // Status counts logged-in sessions only.
    for (auto& [id, s] : sessions_) logged_in += s.LoggedIn ? 1 : 0;
    return fmt::format("family=vone tunnels={} sessions={} addresses={} captcha={}", OpenCount(), logged_in,
                       Addresses(), captcha_mode_);
  }
  // Shared commands are tried after status and before the family's own verbs.
  if (auto r = CommonCommand(c)) return *r;
  if (c.Verb == "expire") {
    // Every login stops working: the next tunnel login is refused (code 39) and the client
    // must log in again. Open tunnels stay up.
    size_t n = std::erase_if(sessions_, [](auto& kv) { return kv.second.LoggedIn; });
    // Anonymous sessions survive; the count covers logged-in ones only.
    env_.Events->Emitf("expire sessions={}", n);
    return fmt::format("expired={}", n);
  }
  if (c.Verb == "close") {
    // The gateway ends the tunnels in a way that asks for nothing but a new tunnel.
    auto n = send_error(56, "close");
    env_.Events->Emitf("close tunnels={}", n);
    return fmt::format("closed={}", n);
  }
  if (c.Verb == "error") {
    // Exactly one argument is accepted, such as "kicked", "42" or "0x2a".
    auto code = c.Args.size() == 1 ? frame::ParseErrorCode(c.Args[0]) : std::nullopt;
    if (!code) return rt::fail(rt::Error("error wants one code: a number or a word (session-invalid, kicked, ...)"));
    auto word = frame::ErrorCodeWord(*code);
    auto n = send_error(*code, "error-" + word);
    env_.Events->Emitf("error code={} word={} tunnels={}", *code, word, n);
    return fmt::format("errors={} code={}", n, *code);
  }
  if (c.Verb == "refuse") {
    std::optional<uint32_t> code;
    // "off" stores 0, which turns refusing off; a numeric "0" does the same.
    if (c.Args.size() == 1) code = rt::equal_fold(c.Args[0], "off") ? 0 : frame::ParseErrorCode(c.Args[0]);
    if (!code) return rt::fail(rt::Error("refuse wants one code (a number or a word) or off"));
    refuse_code_ = *code;
    env_.Events->Emitf("refuse code={}", *code);
    return fmt::format("refuse={}", *code);
  }
  if (c.Verb == "captcha") {
    // The mode must be exactly "on", "auto" or "off", in lowercase.
    if (c.Args.size() != 1 || (c.Args[0] != "on" && c.Args[0] != "auto" && c.Args[0] != "off"))
      return rt::fail(rt::Error("captcha wants on, auto or off"));
    captcha_mode_ = c.Args[0];
    env_.Events->Emitf("captcha-mode {}", captcha_mode_);
    return fmt::format("captcha={}", captcha_mode_);
  }
  if (c.Verb == "update") return rt::fail(rt::Error("vone tunnels carry no network updates"));
  return rt::fail(rt::errorf("unknown command {}", rt::quote(c.Verb)));
}

}  // namespace

rt::Result<std::unique_ptr<Family>> MakeFamily(const FamilyEnv& env) {
  return std::unique_ptr<Family>(new Gateway(env));
}

}  // namespace tools::gatesim::vone
