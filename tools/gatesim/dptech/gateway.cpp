// The DPTech family: a TLS port for the web endpoints (login with the Base64 password, the
// Dptech_SSLID cookie, probes, the legacy XML configuration in GBK, keep-alive, logout) and
// UDP on the same host: synchronisation on one port, protected data both ways on the port
// the configuration hands out. One receiving task per UDP port and one sending task for all
// clients, whatever their number.
#include <iconv.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/crypto.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/rt/udp.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/dptech/wire.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/family_base.hpp"
#include "tools/gatesim/http.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/words.hpp"

namespace tools::gatesim::dptech {

namespace {

constexpr size_t ReadBuffer = 16 * 1024;
constexpr size_t MaxQueued = 8192;  // packets waiting for the sender, all clients together
constexpr auto Tick = std::chrono::milliseconds(100);
constexpr auto DropEventEvery = std::chrono::seconds(1);
constexpr auto DefaultDrop = std::chrono::seconds(5);

constexpr const char* CookieName = "Dptech_SSLID";
constexpr const char* ConfigProbePath = "/sslvpn/SSLVPN_IP_CONFIG";
constexpr const char* LoginPagePath = "/virtualRequest/sslvpn_login";
constexpr const char* PortalPath = "/sslvpn/portal";
constexpr const char* ConfigPath = "/sslvpn/SSLVPN_REQUEST_RES";
constexpr const char* KeepAlivePath = "/virtualRequest/SSLVPN_KEEP_ALIVE";
constexpr const char* LogoutPath = "/logout/";
const std::set<std::string> ProbePaths = {"/sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST", "/sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST",
                                          "/sslvpn/SSLVPN_IP_RUNTIME_CONFIG", "/sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST"};

// The gateway's own texts; they travel in GB18030.
constexpr const char* DefaultFailText = "用户名或密码错误";              // wrong user name or password
constexpr const char* ShareLimitText = "该帐号公用数已达到上限";          // the account's sharing limit is reached
constexpr const char* ConfigText = "SSL VPN 隧道配置";                    // tunnel configuration
constexpr const char* LoginPage =
    "<html><head><title>SSL VPN</title><script>window.location.href=\"/virtualRequest/sslvpn_login\";</script>"
    "</head><body><form method=\"post\" action=\"/\"><input name=\"u_name\"><input name=\"pawd\" type=\"password\">"
    "</form></body></html>\n";

// UTF-8 text as the gateway sends it. Every text here is valid UTF-8, so a failure would be
// a bug; the text then goes out unchanged.
std::string Gb18030(std::string_view utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string in(utf8), out(in.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == size_t(-1)) return std::string(utf8);
  out.resize(out.size() - ol);
  return out;
}

// Standard Base64 with padding, strictly; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  if (s.empty()) return std::string();
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0;
  if (s.find('=') < s.size() - pad) return std::nullopt;
  out.resize(size_t(n) - pad);
  return out;
}

// Secrets handed out by the gateway: letters and digits, so they need no escaping in XML.
std::string RandomText(size_t n) {
  static constexpr std::string_view Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<uint8_t> b(n);
  if (!rt::random_fill(b)) abort();  // no randomness: nothing safe to hand out
  std::string out;
  for (uint8_t c : b) out.push_back(Alphabet[c % Alphabet.size()]);
  return out;
}

uint32_t RandomU32() {
  uint8_t b[4];
  if (!rt::random_fill(b)) abort();
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

rt::Duration Seconds(double s) { return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(s)); }

// One logged-in session and, once the client synchronised, its UDP tunnel.
struct Session {
  std::string User, Cookie;
  rt::IP Ip;
  wire::Keys Out, In;  // client to gateway (SA_OUT), gateway to client (SA_IN)
  std::optional<wire::Opener> Rx;  // the data port's receiving task only
  std::optional<wire::Sealer> Tx;  // the sending task only
  uint32_t TxSeq = 0;              // the sending task only
  std::atomic<bool> Ended{false};
  std::atomic<uint64_t> RxPackets{0}, TxPackets{0}, Dropped{0};

  // Guarded by the family's mutex.
  rt::UdpAddress Peer;  // where the client's datagrams come from; empty until it synchronises
  std::shared_ptr<Link> Tunnel;
  rt::TimePoint LastSeen;
};

enum class ExpiredForm { Page, Cookie, Status };
enum class Refusal { Off, Fail, Limit, Status };

class Gateway : public FamilyBase {
 public:
  using FamilyBase::FamilyBase;
  ~Gateway() override { Stop(); }

  std::string Name() const override { return "dptech"; }
  rt::Result<std::vector<std::string>> Start() override;
  void Stop() override;
  rt::Result<std::string> GetCommand(const Command& c) override;

 private:
  using SessionPtr = std::shared_ptr<Session>;

  void Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) override;
  HttpResponse HandleHttp(const HttpRequest& r);
  HttpResponse Login(const HttpRequest& r);
  HttpResponse LoginFailed(std::string_view description) const;
  HttpResponse Config(const HttpRequest& r);
  HttpResponse KeepAlive(const HttpRequest& r);
  HttpResponse Logout(const HttpRequest& r);
  HttpResponse Expired() const;  // under mu_
  SessionPtr Live(const HttpRequest& r);
  // Ends a session: it opens nothing any more and its tunnel detaches.
  void End(const SessionPtr& s, std::string_view word, std::string_view reason);
  void EndLocked(const SessionPtr& s, std::vector<std::shared_ptr<Link>>& detach);  // under mu_
  // Takes a session's tunnel down and forgets its peer; the session stays, so the client
  // can synchronise again. Returns the link to drop outside mu_.
  std::shared_ptr<Link> CloseTunnelLocked(Session& s);  // under mu_

  void ReadLoop(rt::UdpSocket& sock, bool data_port);
  void OnDatagram(rt::UdpSocket& sock, bool data_port, std::span<const uint8_t> d, const rt::UdpAddress& from,
                  std::vector<uint8_t>& packet);
  void OnSync(rt::UdpSocket& sock, const std::string& cookie, const rt::UdpAddress& from);
  void Enqueue(const std::weak_ptr<Session>& s, std::span<const uint8_t> packet);
  void SendLoop();
  void TickLoop();
  bool Dropping();
  // Holds the calling task while a "stall" lasts (or until the gateway stops).
  void WaitOutStall();
  void DropEvent(std::string_view reason, const rt::UdpAddress& from);

  std::unique_ptr<rt::UdpSocket> sync_sock_, data_sock_;  // data_sock_ null: the sync port carries data too
  uint16_t data_port_ = 0;

  std::map<std::string, SessionPtr> sessions_;  // by cookie
  std::map<uint32_t, SessionPtr> by_spi_;       // by the SPI of the client's datagrams
  ExpiredForm expired_form_ = ExpiredForm::Page;
  Refusal refusal_ = Refusal::Off;
  int refusals_left_ = -1;  // -1: until switched off

  std::atomic<int64_t> drop_until_{0};   // steady ticks; UDP is lost both ways until then
  std::atomic<int64_t> stall_until_{0};  // steady ticks; no datagram is read or sent before then
  std::atomic<uint64_t> drop_lost_{0};
  bool drop_reported_ = true;  // under mu_

  std::mutex drop_mu_;  // rate of the drop events
  std::map<std::string, std::pair<rt::TimePoint, uint64_t>, std::less<>> drop_seen_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::pair<std::weak_ptr<Session>, std::vector<uint8_t>>> queue_;
  uint64_t queue_dropped_ = 0;
  bool q_stopping_ = false;

  std::jthread sync_rx_, data_rx_, sender_, ticker_;
  bool stopped_ = false;
};

rt::Result<std::vector<std::string>> Gateway::Start() {
  auto hp = rt::split_host_port(opts_.Listen);
  if (!hp) return rt::fail(rt::wrap(hp.error(), "--listen"));
  const std::string host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  auto sync = rt::UdpSocket::bind(fmt::format("{}:{}", host, opts_.SyncPort));
  if (!sync) return rt::fail(rt::wrap(sync.error(), "udp synchronisation port {}", opts_.SyncPort));
  sync_sock_ = std::move(*sync);
  if (opts_.DataPort != opts_.SyncPort) {
    auto data = rt::UdpSocket::bind(fmt::format("{}:{}", host, opts_.DataPort));
    if (!data) return rt::fail(rt::wrap(data.error(), "udp data port {}", opts_.DataPort));
    data_sock_ = std::move(*data);
  }
  rt::UdpSocket& data_sock = data_sock_ ? *data_sock_ : *sync_sock_;
  data_port_ = data_sock.local_port();

  auto addr = StartTls();
  if (!addr) return rt::fail(addr.error());

  sync_rx_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "gs-dp-sync");
    ReadLoop(*sync_sock_, !data_sock_);
  });
  if (data_sock_)
    data_rx_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "gs-dp-data");
      ReadLoop(*data_sock_, true);
    });
  sender_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "gs-dp-send");
    SendLoop();
  });
  ticker_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "gs-dp-tick");
    TickLoop();
  });
  return std::vector<std::string>{*addr, sync_sock_->local_address().text(),
                                  data_sock.local_address().text()};
}

void Gateway::Stop() {
  if (stopped_) return;
  stopped_ = true;
  FamilyBase::Stop();
  if (sync_sock_) sync_sock_->close();
  if (data_sock_) data_sock_->close();
  {
    std::lock_guard lk(qmu_);
    q_stopping_ = true;
  }
  qcv_.notify_all();
  for (auto* t : {&sync_rx_, &data_rx_, &sender_, &ticker_})
    if (t->joinable()) t->join();
  std::vector<std::shared_ptr<Link>> detach;
  {
    std::lock_guard lk(mu_);
    for (auto& [cookie, s] : sessions_) {
      s->Ended = true;
      detach.push_back(std::move(s->Tunnel));
    }
    sessions_.clear();
    by_spi_.clear();
  }
  detach.clear();  // the backend calls nobody back once these are gone
}

// ---- web endpoints ----

void Gateway::Serve(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> tls) {
  rt::BufferedStream bs(std::move(tls), ReadBuffer);
  auto reg = ctx.on_cancel([&bs] { bs.close(); });
  ServeHttp(bs, *env_.Events, [this](const HttpRequest& r) { return HandleHttp(r); });
}

HttpResponse Gateway::HandleHttp(const HttpRequest& r) {
  if (env_.Intercept)
    if (auto answer = env_.Intercept(r)) return *answer;
  const bool get = r.Method == "GET" || r.Method == "HEAD";
  const std::vector<std::pair<std::string, std::string>> html = {{"Content-Type", "text/html; charset=GBK"}};
  if (r.Path == ConfigProbePath && get) {
    env_.Events->Emitf("probe path={}", r.Path);
    return HttpResponse{200, html, "<html><body>SSLVPN_IP_CONFIG</body></html>\n"};
  }
  if ((r.Path == LoginPagePath || r.Path == "/") && get) {
    env_.Events->Emit("login-page");
    // A cookie before any login, as the gateway gives it: it opens nothing.
    auto h = html;
    h.emplace_back("Set-Cookie", fmt::format("{}={}; path=/; secure; HttpOnly", CookieName, RandomToken()));
    return HttpResponse{200, h, LoginPage};
  }
  if (r.Path == "/" && r.Method == "POST") return Login(r);
  if (r.Path == PortalPath && get) return HttpResponse{200, html, "<html><body>SSL VPN</body></html>\n"};
  if (ProbePaths.contains(r.Path) && (get || r.Method == "POST")) {
    env_.Events->Emitf("probe path={}", r.Path);
    // One probe answers with nothing, one with Chinese text, as gateways in the field do.
    if (r.Path == "/sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST") return HttpResponse{200, html, ""};
    if (r.Path == "/sslvpn/SSLVPN_IP_RUNTIME_CONFIG")
      return HttpResponse{200, html, "<RUNTIME><DESCRIPTION>" + Gb18030(ConfigText) + "</DESCRIPTION></RUNTIME>\n"};
    return HttpResponse{200, html, "<RESULT>0</RESULT>\n"};
  }
  if (r.Path == ConfigPath && get) return Config(r);
  if (r.Path == KeepAlivePath && r.Method == "POST") return KeepAlive(r);
  if (r.Path == LogoutPath && get) return Logout(r);
  env_.Events->Emitf("not-found method={} path={}", r.Method, rt::quote(r.Path));
  return HttpResponse{404, {{"Content-Type", "text/plain"}}, "not found\n"};
}

HttpResponse Gateway::LoginFailed(std::string_view description) const {
  return HttpResponse{200,
                      {{"Content-Type", "text/html; charset=GBK"},
                       {"Set-Cookie", fmt::format("{}=deleted; path=/", CookieName)}},
                      "<html><body><RESULT><CODE>1</CODE><DESCRIPTION>" + Gb18030(description) +
                          "</DESCRIPTION></RESULT></body></html>\n"};
}

HttpResponse Gateway::Login(const HttpRequest& r) {
  auto user = FormValue(r.Body, "u_name");
  auto encoded = FormValue(r.Body, "pawd");
  if (!user || !encoded) {
    env_.Events->Emit("login bad-request missing-field");
    return HttpResponse{400, {{"Content-Type", "text/plain"}}, "bad login request\n"};
  }
  const std::string fail_text = opts_.FailMessage.empty() ? DefaultFailText : opts_.FailMessage;
  {
    std::lock_guard lk(mu_);
    if (refusal_ != Refusal::Off) {
      auto mode = refusal_;
      if (refusals_left_ > 0 && --refusals_left_ == 0) refusal_ = Refusal::Off;
      static constexpr const char* Words[] = {"off", "fail", "limit", "status"};
      env_.Events->Emitf("login refused user={} mode={}", Word(*user), Words[int(mode)]);
      if (mode == Refusal::Status) return HttpResponse{503, {{"Content-Type", "text/plain"}}, "busy\n"};
      return LoginFailed(mode == Refusal::Limit ? ShareLimitText : fail_text);
    }
  }
  auto password = DecodeBase64(*encoded);
  if (!password) {
    env_.Events->Emitf("login fail user={} reason=encoding", Word(*user));
    return LoginFailed(fail_text);
  }
  bool ok = false;
  for (auto& a : opts_.Accounts)
    if (a.User == *user && SameSecret(a.Password, *password)) ok = true;
  if (!ok) {
    env_.Events->Emitf("login fail user={} reason=password", Word(*user));
    return LoginFailed(fail_text);
  }

  auto s = std::make_shared<Session>();
  s->User = *user;
  s->Cookie = RandomToken();
  s->Out = wire::Keys{0, RandomText(16), RandomText(20)};
  s->In = wire::Keys{RandomU32(), RandomText(16), RandomText(20)};
  auto rx = wire::Opener::Create(s->Out);
  auto tx = wire::Sealer::Create(s->In);
  if (!rx || !tx) {
    env_.Log(fmt::format("session keys: {}", (!rx ? rx.error() : tx.error()).message()));
    return HttpResponse{500, {{"Content-Type", "text/plain"}}, "internal error\n"};
  }
  s->Rx.emplace(std::move(*rx));
  s->Tx.emplace(std::move(*tx));
  size_t held = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& [c, other] : sessions_)
      if (other->User == *user) held++;
    if (opts_.ShareLimit > 0 && held >= size_t(opts_.ShareLimit)) {
      env_.Events->Emitf("login fail user={} reason=share-limit sessions={}", Word(*user), held);
      return LoginFailed(ShareLimitText);
    }
    std::set<uint32_t> used;
    for (auto& [c, other] : sessions_) used.insert(other->Ip.as4_uint());
    auto ip = pool_.Take(*user, used);
    if (!ip) {
      env_.Events->Emitf("login fail user={} reason=no-address", Word(*user));
      return LoginFailed("no address available");
    }
    s->Ip = *ip;
    // SPIs are never 0 (a synchronisation datagram starts with four zero bytes) and unique
    // among live sessions, since the gateway finds a datagram's session by its SPI.
    do s->Out.Spi = RandomU32();
    while (s->Out.Spi == 0 || by_spi_.contains(s->Out.Spi));
    while (s->In.Spi == 0) s->In.Spi = RandomU32();
    s->LastSeen = rt::Clock::now();
    sessions_[s->Cookie] = s;
    by_spi_[s->Out.Spi] = s;
  }
  env_.Events->Emitf("login ok user={} ip={} sessions={}", Word(*user), s->Ip.text(), held + 1);
  // The session cookie comes with a redirect to the portal; the client follows it.
  return HttpResponse{302,
                      {{"Location", PortalPath},
                       {"Content-Type", "text/html; charset=GBK"},
                       {"Set-Cookie", fmt::format("{}={}; path=/; secure; HttpOnly", CookieName, s->Cookie)}},
                      ""};
}

Gateway::SessionPtr Gateway::Live(const HttpRequest& r) {
  auto cookie = r.GetCookie(CookieName);
  if (!cookie) return nullptr;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(*cookie);
  if (it == sessions_.end()) return nullptr;
  it->second->LastSeen = rt::Clock::now();
  return it->second;
}

HttpResponse Gateway::Config(const HttpRequest& r) {
  auto s = Live(r);
  if (!s) {
    env_.Events->Emit(r.GetCookie(CookieName) ? "config refused cookie-unknown" : "config refused no-cookie");
    return HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden\n"};
  }
  uint16_t client_port = 0;
  {
    std::lock_guard lk(mu_);
    client_port = s->Peer.port();  // 0 until the client synchronised
  }
  // Addresses and masks go out as integers whose low 32 bits hold the four bytes.
  std::string body = "<?xml version=\"1.0\" encoding=\"GBK\"?>\n";
  body += "<DESCRIPTION>" + Gb18030(ConfigText) + "</DESCRIPTION>\n";
  body += fmt::format("<TUN_INFO net=\"{}\" mask=\"{}\"/>\n", s->Ip.as4_uint(), NetMask(opts_.Net));
  body += fmt::format("<SA_OUT sport=\"{}\" dport=\"{}\" spi=\"{}\" authKey=\"{}\" encKey=\"{}\"/>\n", client_port,
                      data_port_, s->Out.Spi, s->Out.AuthKey, s->Out.EncKey);
  body += fmt::format("<SA_IN sport=\"{}\" dport=\"{}\" spi=\"{}\" authKey=\"{}\" encKey=\"{}\"/>\n", data_port_,
                      client_port, s->In.Spi, s->In.AuthKey, s->In.EncKey);
  for (auto& route : opts_.Routes)
    if (auto n = ParseNet4(route)) body += fmt::format("<IP_RES net=\"{}\" mask=\"{}\"/>\n", n->addr().as4_uint(), NetMask(*n));
  env_.Events->Emitf("config user={} ip={} routes={}", Word(s->User), s->Ip.text(), opts_.Routes.size());
  return HttpResponse{200, {{"Content-Type", "text/xml; charset=GBK"}}, body};
}

HttpResponse Gateway::Expired() const {
  switch (expired_form_) {
    case ExpiredForm::Status: return HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden\n"};
    case ExpiredForm::Cookie:
      return HttpResponse{200,
                          {{"Content-Type", "text/html; charset=GBK"},
                           {"Set-Cookie", fmt::format("{}=deleted; path=/", CookieName)}},
                          "<RESULT>0</RESULT>\n"};
    case ExpiredForm::Page: break;
  }
  return HttpResponse{200, {{"Content-Type", "text/html; charset=GBK"}}, LoginPage};
}

HttpResponse Gateway::KeepAlive(const HttpRequest& r) {
  if (auto s = Live(r)) {
    env_.Events->Emitf("keepalive user={} ip={} via=web", Word(s->User), s->Ip.text());
    return HttpResponse{200, {{"Content-Type", "text/html; charset=GBK"}}, "<RESULT>0</RESULT>\n"};
  }
  env_.Events->Emit(r.GetCookie(CookieName) ? "keepalive refused cookie-unknown" : "keepalive refused no-cookie");
  std::lock_guard lk(mu_);
  return Expired();
}

HttpResponse Gateway::Logout(const HttpRequest& r) {
  auto s = Live(r);
  if (!s) {
    env_.Events->Emit(r.GetCookie(CookieName) ? "logout unknown-cookie" : "logout no-cookie");
    return HttpResponse{403, {{"Content-Type", "text/plain"}}, "forbidden\n"};
  }
  {
    // A slow gateway: the session ends, and the answer comes, only after the delay.
    std::unique_lock lk(mu_);
    HoldLogout(lk);
  }
  End(s, "logout", "logout");
  return HttpResponse{200,
                      {{"Content-Type", "text/html; charset=GBK"}, {"Set-Cookie", fmt::format("{}=deleted; path=/", CookieName)}},
                      LoginPage};
}

void Gateway::EndLocked(const SessionPtr& s, std::vector<std::shared_ptr<Link>>& detach) {
  sessions_.erase(s->Cookie);
  if (auto it = by_spi_.find(s->Out.Spi); it != by_spi_.end() && it->second == s) by_spi_.erase(it);
  s->Ended = true;
  if (s->Tunnel) detach.push_back(std::move(s->Tunnel));
}

std::shared_ptr<Link> Gateway::CloseTunnelLocked(Session& s) {
  s.Peer = rt::UdpAddress();
  return std::move(s.Tunnel);
}

void Gateway::End(const SessionPtr& s, std::string_view word, std::string_view reason) {
  std::vector<std::shared_ptr<Link>> detach;
  bool had_tunnel = false;
  {
    std::lock_guard lk(mu_);
    if (s->Ended) return;
    had_tunnel = s->Tunnel != nullptr;
    EndLocked(s, detach);
  }
  detach.clear();
  env_.Events->Emitf("{} user={} ip={}{}", word, Word(s->User), s->Ip.text(),
                     word == "logout" ? "" : fmt::format(" reason={}", reason));
  if (had_tunnel)
    env_.Events->Emitf("tunnel down user={} ip={} reason={} rx={} tx={} dropped={}", Word(s->User), s->Ip.text(),
                       reason, s->RxPackets.load(), s->TxPackets.load(), s->Dropped.load());
}

// ---- UDP ----

void Gateway::WaitOutStall() {
  auto until = stall_until_.load(std::memory_order_relaxed);
  if (until == 0 || rt::Clock::now().time_since_epoch().count() >= until) return;
  std::unique_lock lk(mu_);
  stop_cv_.wait_until(lk, rt::TimePoint(rt::Clock::duration(until)), [&] { return stopping_; });
}

bool Gateway::Dropping() {
  auto until = drop_until_.load(std::memory_order_relaxed);
  if (until == 0 || rt::Clock::now().time_since_epoch().count() >= until) return false;
  drop_lost_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Gateway::DropEvent(std::string_view reason, const rt::UdpAddress& from) {
  // A flood of bad datagrams makes one line a second per reason, with the count.
  auto now = rt::Clock::now();
  std::lock_guard lk(drop_mu_);
  auto it = drop_seen_.find(reason);
  if (it == drop_seen_.end()) it = drop_seen_.emplace(std::string(reason), std::pair{rt::TimePoint{}, uint64_t(0)}).first;
  it->second.second++;
  if (it->second.first != rt::TimePoint{} && now - it->second.first < DropEventEvery) return;
  env_.Events->Emitf("udp drop reason={} from={} count={}", reason, from.text(), it->second.second);
  it->second = {now, 0};
}

void Gateway::ReadLoop(rt::UdpSocket& sock, bool data_port) {
  std::vector<uint8_t> buf(64 * 1024), packet;
  int errors = 0;
  while (!sock.closed()) {
    rt::UdpAddress from;
    auto n = sock.read(buf, &from);
    if (!n) {
      if (rt::is(n.error(), rt::ErrClosed)) return;
      // Transient errors (an ICMP error reported on the socket) pass; a socket that only
      // fails is given up.
      if (++errors > 1000) {
        env_.Log(fmt::format("udp read: {}", n.error().message()));
        return;
      }
      continue;
    }
    errors = 0;
    OnDatagram(sock, data_port, std::span<const uint8_t>(buf.data(), *n), from, packet);
  }
}

void Gateway::OnDatagram(rt::UdpSocket& sock, bool data_port, std::span<const uint8_t> d,
                               const rt::UdpAddress& from, std::vector<uint8_t>& packet) {
  // A stalled gateway reads nothing: what arrives meanwhile waits in the socket's buffer (and
  // what does not fit is lost, as on a congested host).
  WaitOutStall();
  if (Dropping()) return;
  if (auto cookie = wire::ParseSync(d)) return OnSync(sock, *cookie, from);
  if (!data_port) return DropEvent("not-sync", from);
  if (wire::IsKeepAlive(d)) {
    SessionPtr s;
    {
      std::lock_guard lk(mu_);
      for (auto& [c, each] : sessions_)
        if (each->Tunnel && each->Peer == from) s = each;
    }
    if (!s) return DropEvent("keepalive-unknown-peer", from);
    env_.Events->Emitf("keepalive user={} ip={} via=udp", Word(s->User), s->Ip.text());
    return;
  }
  if (d.size() < wire::MinDatagram) return DropEvent(wire::DropWord(wire::Drop::Short), from);
  SessionPtr s;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lk(mu_);
    if (auto it = by_spi_.find(wire::SpiOf(d)); it != by_spi_.end()) {
      s = it->second;
      link = s->Tunnel;
    }
  }
  if (!s) return DropEvent("unknown-spi", from);
  if (!link) return DropEvent("not-synchronised", from);
  auto why = s->Rx->Open(d, packet);
  if (why != wire::Drop::None) {
    s->Dropped++;
    return DropEvent(wire::DropWord(why), from);
  }
  {
    std::lock_guard lk(mu_);
    if (!(s->Peer == from)) {
      // The client's address changed (a NAT rebinding): answers follow it.
      env_.Events->Emitf("tunnel moved user={} ip={} from={}", Word(s->User), s->Ip.text(), from.text());
      s->Peer = from;
    }
  }
  s->RxPackets.fetch_add(1, std::memory_order_relaxed);
  link->Send(packet);
}

void Gateway::OnSync(rt::UdpSocket& sock, const std::string& cookie, const rt::UdpAddress& from) {
  SessionPtr s;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(cookie); it != sessions_.end()) s = it->second;
    if (s) {
      s->Peer = from;
      if (!s->Tunnel) {
        // Held under mu_: the backend calls back only into the queue, never into mu_.
        auto link = env_.Backend->Attach(s->Ip, [this, w = std::weak_ptr<Session>(s)](std::span<const uint8_t> p) {
          Enqueue(w, p);
        });
        if (!link) {
          env_.Log(fmt::format("attach {}: {}", s->Ip.text(), link.error().message()));
          return;  // no acknowledgement: the client reports the missing answer
        }
        s->Tunnel = std::shared_ptr<Link>(std::move(*link));
        fresh = true;
      }
    }
  }
  if (!s) {
    env_.Events->Emitf("sync refused cookie-unknown from={}", from.text());
    return;
  }
  (void)sock.write_to(rt::CBytes(reinterpret_cast<const uint8_t*>(wire::SyncAck.data()), wire::SyncAck.size()), from);
  env_.Events->Emitf("tunnel {} user={} ip={} from={}", fresh ? "up" : "resync", Word(s->User), s->Ip.text(),
                     from.text());
}

void Gateway::Enqueue(const std::weak_ptr<Session>& s, std::span<const uint8_t> packet) {
  std::lock_guard lk(qmu_);
  if (q_stopping_) return;
  if (queue_.size() >= MaxQueued || packet.size() > wire::MaxPacket) {
    queue_dropped_++;
    return;
  }
  bool was_empty = queue_.empty();
  queue_.emplace_back(s, std::vector<uint8_t>(packet.begin(), packet.end()));
  if (was_empty) qcv_.notify_one();
}

void Gateway::SendLoop() {
  rt::UdpSocket& sock = data_sock_ ? *data_sock_ : *sync_sock_;
  std::deque<std::pair<std::weak_ptr<Session>, std::vector<uint8_t>>> batch;
  // One burst's datagrams, sent with one system call per run to the same peer, so that the
  // simulator's cost per packet is not what a benchmark of the client measures.
  std::vector<std::vector<uint8_t>> sealed;
  std::vector<rt::CBytes> run;
  std::vector<SessionPtr> owners;
  rt::UdpAddress run_peer;
  auto flush = [&] {
    if (run.empty()) return;
    auto n = sock.write_batch_to(run, run_peer);
    for (size_t i = 0; n && i < *n; i++) owners[i]->TxPackets.fetch_add(1, std::memory_order_relaxed);
    run.clear();
    owners.clear();
  };
  for (;;) {
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return q_stopping_ || !queue_.empty(); });
      if (q_stopping_) return;
    }
    // Packets for the clients wait in the queue while a stall lasts.
    WaitOutStall();
    {
      std::lock_guard lk(qmu_);
      if (q_stopping_) return;
      batch.swap(queue_);
    }
    if (sealed.size() < batch.size()) sealed.resize(batch.size());
    size_t used = 0;
    for (auto& [weak, packet] : batch) {
      auto s = weak.lock();
      if (!s || s->Ended || Dropping()) continue;
      rt::UdpAddress peer;
      {
        std::lock_guard lk(mu_);
        peer = s->Peer;
      }
      if (peer.empty()) continue;
      auto& datagram = sealed[used];
      if (!s->Tx->Seal(packet, s->TxSeq++, datagram)) {
        s->Dropped++;
        continue;
      }
      used++;
      if (!(peer == run_peer)) flush();
      run_peer = peer;
      run.emplace_back(datagram);
      owners.push_back(std::move(s));
    }
    flush();
    batch.clear();
  }
}

void Gateway::TickLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    stop_cv_.wait_for(lk, Tick, [&] { return stopping_; });
    if (stopping_) return;
    auto now = rt::Clock::now();
    std::vector<SessionPtr> idle;
    if (opts_.SessionTimeout > 0)
      for (auto& [c, s] : sessions_)
        if (now - s->LastSeen > std::chrono::seconds(opts_.SessionTimeout)) idle.push_back(s);
    bool report = false;
    auto until = drop_until_.load();
    if (!drop_reported_ && now.time_since_epoch().count() >= until) {
      drop_reported_ = true;
      report = true;
    }
    lk.unlock();
    for (auto& s : idle) End(s, "expiry", "idle");
    if (report) env_.Events->Emitf("drop over lost={}", drop_lost_.exchange(0));
    lk.lock();
  }
}

rt::Result<std::string> Gateway::GetCommand(const Command& c) {
  if (c.Verb == "status") {
    std::lock_guard lk(mu_);
    std::vector<rt::IP> sorted;
    size_t tunnels = 0;
    for (auto& [cookie, s] : sessions_) {
      sorted.push_back(s->Ip);
      if (s->Tunnel) tunnels++;
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> ips;
    for (auto ip : sorted) ips.push_back(ip.text());
    return fmt::format("family=dptech tunnels={} sessions={} addresses={} data-port={}", tunnels, sessions_.size(),
                       ips.empty() ? "-" : Join(ips, ","), data_port_);
  }
  if (c.Verb == "drop") {
    // Datagrams are lost both ways for a while, as on a link that goes dark; the sessions
    // stay, so traffic resumes when it is over.
    double secs = c.Args.empty() ? double(DefaultDrop.count()) : c.Seconds();
    if (!(secs > 0 && secs <= 3600)) return rt::fail(rt::Error("drop wants a number of seconds from 0 to 3600"));
    std::string text = c.Args.empty() ? std::to_string(DefaultDrop.count()) : c.Args[0];
    size_t tunnels = 0;
    {
      std::lock_guard lk(mu_);
      for (auto& [cookie, s] : sessions_)
        if (s->Tunnel) tunnels++;
      drop_until_ = (rt::Clock::now() + Seconds(secs)).time_since_epoch().count();
      drop_reported_ = false;
    }
    env_.Events->Emitf("drop seconds={} tunnels={}", text, tunnels);
    return fmt::format("dropped={} seconds={}", tunnels, text);
  }
  if (c.Verb == "expire") {
    // Every session ends on the gateway at once; the client learns it from its next
    // keep-alive, answered in the given form.
    ExpiredForm form = ExpiredForm::Page;
    std::string word = c.Args.empty() ? "page" : rt::to_lower(c.Args[0]);
    if (word == "cookie") form = ExpiredForm::Cookie;
    else if (word == "status") form = ExpiredForm::Status;
    else if (word != "page" || c.Args.size() > 1) return rt::fail(rt::Error("expire wants one of page, cookie, status"));
    std::vector<SessionPtr> all;
    {
      std::lock_guard lk(mu_);
      expired_form_ = form;
      for (auto& [cookie, s] : sessions_) all.push_back(s);
    }
    env_.Events->Emitf("expire sessions={} form={}", all.size(), word);
    for (auto& s : all) End(s, "expiry", "command");
    return fmt::format("expired={}", all.size());
  }
  if (c.Verb == "refuse-logins") {
    static const std::map<std::string, Refusal> Modes = {
        {"off", Refusal::Off}, {"fail", Refusal::Fail}, {"limit", Refusal::Limit}, {"status", Refusal::Status}};
    auto mode = c.Args.empty() ? Modes.end() : Modes.find(rt::to_lower(c.Args[0]));
    int count = -1;
    if (c.Args.size() == 2) {
      try {
        size_t used = 0;
        count = std::stoi(c.Args[1], &used);
        if (used != c.Args[1].size()) count = 0;
      } catch (...) {
        count = 0;
      }
    }
    if (mode == Modes.end() || c.Args.size() > 2 || count == 0 || count < -1 || count > 1000000)
      return rt::fail(rt::Error("refuse-logins wants off, fail, limit or status, and optionally a count from 1"));
    {
      std::lock_guard lk(mu_);
      refusal_ = mode->second;
      refusals_left_ = count;
    }
    std::string n = count < 0 ? "all" : std::to_string(count);
    env_.Events->Emitf("refuse-logins mode={} count={}", mode->first, n);
    return fmt::format("refuse-logins={} count={}", mode->first, n);
  }
  if (c.Verb == "close") {
    // The tunnels end on the gateway's side while the sessions stay: the client's datagrams
    // are dropped as not synchronised until it synchronises again.
    std::vector<SessionPtr> closed;
    std::vector<std::shared_ptr<Link>> detach;
    {
      std::lock_guard lk(mu_);
      for (auto& [cookie, s] : sessions_)
        if (s->Tunnel) {
          detach.push_back(CloseTunnelLocked(*s));
          closed.push_back(s);
        }
    }
    detach.clear();
    env_.Events->Emitf("close tunnels={}", closed.size());
    for (auto& s : closed)
      env_.Events->Emitf("tunnel down user={} ip={} reason=close rx={} tx={} dropped={}", Word(s->User), s->Ip.text(),
                         s->RxPackets.load(), s->TxPackets.load(), s->Dropped.load());
    return fmt::format("closed={}", closed.size());
  }
  if (c.Verb == "stall") {
    auto secs = c.Seconds();
    if (!(secs > 0 && secs <= 3600)) return rt::fail(rt::Error("stall wants a number of seconds from 0 to 3600"));
    size_t tunnels = 0;
    {
      std::lock_guard lk(mu_);
      for (auto& [cookie, s] : sessions_)
        if (s->Tunnel) tunnels++;
      stall_until_ = (rt::Clock::now() + Seconds(secs)).time_since_epoch().count();
    }
    env_.Events->Emitf("stall seconds={} tunnels={}", c.Args[0], tunnels);
    return fmt::format("stalled={}", tunnels);
  }
  if (c.Verb == "logout-delay") {
    std::lock_guard lk(mu_);
    return *LogoutDelayCommand(c);
  }
  if (c.Verb == "update")
    return rt::fail(rt::Error("update: the datagram tunnel carries no network updates; a client reads the "
                              "configuration once per login"));
  return rt::fail(rt::errorf("unknown command {}", rt::quote(c.Verb)));
}

}  // namespace

rt::Result<std::unique_ptr<Family>> MakeFamily(const FamilyEnv& env) {
  return std::unique_ptr<Family>(new Gateway(env));
}

}  // namespace tools::gatesim::dptech
