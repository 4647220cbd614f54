#include "h3c/client/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cctype>
#include <cstring>

#include "h3c/route/route.hpp"
#include "h3c/svpn/tunnel/conn.hpp"
#include "h3c/tun/tun.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::client {

namespace {

constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);
constexpr rt::Duration DefaultReauth = std::chrono::seconds(5);
constexpr rt::Duration LogoutTimeout = std::chrono::seconds(10);

}  // namespace

rt::Result<GatewayURL> ParseGatewayUrl(std::string_view server) {
  std::string s(server);
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto invalid = [&] { return rt::fail(rt::errorf("client: invalid Server {}", rt::quote(server))); };
  auto sep = s.find("://");
  GatewayURL u;
  u.Scheme = rt::to_lower(s.substr(0, sep));
  if (u.Scheme.empty()) return invalid();
  for (char c : u.Scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return invalid();
  std::string rest = s.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>') return invalid();
  u.Host = authority;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return invalid();
    u.Hostname = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return invalid();
  } else {
    auto colon = authority.find(':');
    u.Hostname = authority.substr(0, colon);
    if (colon != std::string::npos) {
      std::string port = authority.substr(colon + 1);
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return invalid();
    }
  }
  if (u.Hostname.empty()) return invalid();
  u.Base = u.Scheme + "://" + u.Host;
  // The tunnel speaks TLS whatever the control plane's scheme, so its default port is 443's.
  bool has_port = authority[0] == '[' ? authority.find("]:") != std::string::npos : authority.find(':') != std::string::npos;
  u.TunnelAddr = has_port ? u.Host : u.Host + ":443";
  return u;
}

std::optional<rt::IP> ResolveIPv4(const std::string& host) {
  if (auto a = rt::IP::parse(host)) {
    if (a->is4()) return rt::IP::v4(a->as4());
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  auto a = rt::from_sockaddr(res->ai_addr);
  freeaddrinfo(res);
  if (!a) return std::nullopt;
  return a->first;
}

rt::Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.Server.empty()) return rt::fail(rt::Error("client: Server is required"));
  if (cfg.User.empty()) return rt::fail(rt::Error("client: User is required"));
  auto u = ParseGatewayUrl(cfg.Server);
  if (!u) return rt::fail(u.error());
  if (cfg.Timeout <= rt::Duration::zero()) cfg.Timeout = DefaultTimeout;
  if (cfg.ReauthInterval <= rt::Duration::zero()) cfg.ReauthInterval = DefaultReauth;
  if (cfg.MTU < 0) cfg.MTU = 0;
  if (cfg.HandshakeVersion == 0) cfg.HandshakeVersion = 1;
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  c->gateway_ = *u;
  std::shared_ptr<https::Client> hc;
  if (!c->cfg_.RootCAs.empty()) {
    https::Options opts;
    opts.Timeout = c->cfg_.Timeout;
    opts.Insecure = c->cfg_.Insecure;
    opts.ExtraRootCAs = c->cfg_.RootCAs;
    opts.SystemRoots = false;
    auto made = https::Client::New(std::move(opts));
    if (!made) return rt::fail(rt::wrap(made.error(), "client: RootCAs"));
    hc = std::move(*made);
  }
  auto ctrl = svpn::control::Client::New(u->Base, c->cfg_.Insecure, c->cfg_.Timeout, std::move(hc), c->cfg_.Logf);
  if (!ctrl) return rt::fail(ctrl.error());
  c->ctrl_ = std::move(*ctrl);
  // The gateway's address is looked up in Run, where it is needed: New runs on the
  // caller's thread (the window's, for a Connect), which must not wait for a resolver.
  return c;
}

rt::Result<svpn::control::Session> Client::Login(const rt::Context& ctx) {
  auto s = ctrl_->Connect(ctx, cfg_.User, cfg_.Password, "", cfg_.Language.empty() ? "CN" : cfg_.Language, "", cfg_.MAC, "");
  // The web exchange is over until the next re-login or the logout, which may be hours
  // away: the session does not keep the web library mapped meanwhile.
  ctrl_->CloseIdleConnections();
  if (!s) return s;
  {
    std::lock_guard lk(mu_);
    session_ = *s;
  }
  if (cfg_.OnSession) cfg_.OnSession(*s);
  return s;
}

rt::Error Client::Logout(const rt::Context& ctx) {
  std::optional<svpn::control::Session> s;
  {
    std::lock_guard lk(mu_);
    s = session_;
  }
  if (!s || s->Gateway.LogoutURL.empty()) return {};
  return ctrl_->Logout(ctx, s->Gateway.LogoutURL, s->SvpnGInfo);
}

rt::Result<svpn::session::Dialed> Client::Dial(const rt::Context& ctx, const std::string& cookie) {
  svpn::tunnel::Config tc;
  tc.Gateway = gateway_.TunnelAddr;
  tc.HostHeader = gateway_.Host;
  tc.Insecure = cfg_.Insecure;
  tc.Timeout = cfg_.Timeout;
  tc.SvpnGInfo = cookie;
  tc.MAC = cfg_.MAC;
  tc.Version = cfg_.HandshakeVersion;
  tc.Logf = cfg_.Logf;
  tc.RootCAs = cfg_.RootCAs;
  auto conn = svpn::tunnel::Dial(ctx, tc);
  if (!conn) return rt::fail(conn.error());
  auto params = (*conn)->Handshake(ctx);
  if (!params) {
    (*conn)->Close();
    return rt::fail(params.error());
  }
  if (cfg_.NoKeepAlive) params->KeepAlive = rt::Duration::zero();
  if (cfg_.OnParams) cfg_.OnParams(*params);
  return svpn::session::Dialed{std::move(*conn), std::move(*params)};
}

std::pair<Stats, rt::Error> Client::Run(const rt::Context& ctx, Device* dev) {
  auto first = Login(ctx);
  if (!first) {
    // A session ended by its context (a disconnect during the login) is not a failure.
    if (ctx.done()) return {{}, {}};
    return {{}, first.error()};
  }

  auto logout = [this] {
    if (cfg_.NoLogout) return;
    // The run's context has usually ended by now; the logout gets its own time.
    auto [lctx, cancel] = cfg_.Teardown.with_timeout(LogoutTimeout);
    if (auto err = Logout(lctx); err) rt::logf(cfg_.Logf, "logout: {}", err.message());
    cancel();
  };

  std::unique_ptr<tun::Device> tun_dev;
  if (!dev) {
    auto name = rt::trim(cfg_.TunName);
    if (name.empty()) {
      logout();
      return {{}, rt::Error("client: no device: set TunName (TUN mode) or pass a Device (userspace mode)")};
    }
    auto t = tun::Open(cfg_.TunName, cfg_.MTU == 0 ? tun::DefaultMTU : cfg_.MTU);
    if (!t) {
      logout();
      return {{},
              rt::Error(fmt::format("open tun {}: {} (need Administrator on Windows / root on Linux)", rt::quote(cfg_.TunName),
                                    t.error().message()),
                        t.error())};
    }
    tun_dev = std::move(*t);
    dev = tun_dev.get();
  }

  svpn::session::Deps deps;
  deps.Live = cfg_.Live;
  deps.Device = dev;
  deps.Dial = [this](const rt::Context& c, const std::string& cookie) { return Dial(c, cookie); };
  deps.Login = [this](const rt::Context& c) -> rt::Result<std::string> {
    auto s = Login(c);
    if (!s) return rt::fail(s.error());
    return s->SvpnGInfo;
  };
  if (tun_dev && !cfg_.NoRoutes) {
    // Only the bypass route needs it; looked up once, before any route exists.
    gateway_ip_ = ResolveIPv4(gateway_.Hostname);
    std::string ifname = tun_dev->Name();
    deps.Apply = [this, ifname](const rt::Context&, const Params& p) -> rt::Result<svpn::session::Teardown> {
      route::Config rc;
      static_cast<Params&>(rc) = p;
      rc.Interface = ifname;
      rc.MTU = cfg_.MTU == 0 ? tun::DefaultMTU : cfg_.MTU;
      rc.GatewayIP = gateway_ip_;
      rc.FullTunnel = cfg_.FullTunnel;
      rc.Logf = cfg_.Logf;
      auto td = route::Apply(rc);
      if (!td) return rt::fail(td.error());
      return svpn::session::Teardown(*td);
    };
  }

  auto result = svpn::session::Run(ctx, first->SvpnGInfo, cfg_.ReauthInterval, cfg_.ReauthTimes + 3, cfg_.Logf, deps);
  if (tun_dev) tun_dev->Close();
  logout();
  return result;
}

}  // namespace h3c::client
