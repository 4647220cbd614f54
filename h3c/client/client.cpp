/*
 * Wires one session together. New checks the configuration, fills its defaults and builds the
 * control-plane client. Run resolves the gateway and logs in, opens a TUN device when no Device is
 * given, and hands Login, Dial and the route set-up to the session supervisor as callbacks. Login
 * keeps the latest session under mu_ so that the closing Logout can use its logout URL and cookie.
 * Dial opens and handshakes one tunnel connection for each cookie the supervisor passes in.
 */
#include "h3c/client/client.hpp"

#include "h3c/route/route.hpp"
#include "h3c/svpn/tunnel/conn.hpp"
#include "h3c/tun/tun.hpp"
#include "pkg/gateway/resolver.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::client {

namespace {

constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);
constexpr rt::Duration DefaultReauth = std::chrono::seconds(5);
constexpr rt::Duration LogoutTimeout = std::chrono::seconds(10);

}  // namespace

rt::Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.Server.empty()) return rt::fail(rt::Error("client: Server is required"));
  if (cfg.User.empty()) return rt::fail(rt::Error("client: User is required"));
  // A Server that does not parse fails here, before any network work is done.
  auto gw = gateway::Parse(cfg.Server, gateway::PortRule::Default443);
  if (!gw) return rt::fail(rt::Error(fmt::format("client: invalid Server {}", rt::quote(cfg.Server)), gw.error()));
  if (cfg.Timeout <= rt::Duration::zero()) cfg.Timeout = DefaultTimeout;
  if (cfg.ReauthInterval <= rt::Duration::zero()) cfg.ReauthInterval = DefaultReauth;
  if (cfg.MTU < 0) cfg.MTU = 0;
  if (cfg.HandshakeVersion == 0) cfg.HandshakeVersion = 1;
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  c->gateway_ = std::move(*gw);
  std::shared_ptr<https::Client> hc;
  // A custom HTTPS client is built only for private roots, with the system roots turned off;
  // otherwise hc stays null and the control client makes its own default one.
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
  auto ctrl = svpn::control::Client::New(c->gateway_, c->cfg_.Insecure, c->cfg_.Timeout, std::move(hc), c->cfg_.Logf);
  if (!ctrl) return rt::fail(ctrl.error());
  c->ctrl_ = std::move(*ctrl);
  // The gateway's name is looked up in Run: New runs on the caller's thread (the window's,
  // for a Connect), which must not wait for a resolver.
  return c;
}

rt::Result<svpn::control::Session> Client::Login(const rt::Context& ctx) {
  // Empty strings go out for the verification code, OS and private field; the control client
  // substitutes its own default OS for the empty one.
  auto s = ctrl_->Connect(ctx, cfg_.User, cfg_.Password, "", cfg_.Language.empty() ? "CN" : cfg_.Language, "", cfg_.MAC, "");
  // The web exchange is over until the next re-login or the logout, which may be hours
  // away: the session does not keep the web library mapped meanwhile.
  ctrl_->CloseIdleConnections();
  // Idle connections are closed even when the login failed.
  if (!s) return s;
  {
    std::lock_guard lk(mu_);
    // Each successful login replaces the stored session, so a later Logout uses the newest cookie
    // and logout URL.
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
  // No login so far, or no logout URL from the gateway, means there is nothing to undo, and it
  // counts as success.
  if (!s || s->Gateway.LogoutURL.empty()) return {};
  return ctrl_->Logout(ctx, s->Gateway.LogoutURL, s->SvpnGInfo);
}

rt::Result<svpn::session::Dialed> Client::Dial(const rt::Context& ctx, const std::string& cookie) {
  svpn::tunnel::Config tc;
  tc.Gateway = gateway_;
  tc.HostHeader = gateway_.Authority();
  tc.Insecure = cfg_.Insecure;
  tc.Timeout = cfg_.Timeout;
  tc.SvpnGInfo = cookie;
  tc.MAC = cfg_.MAC;
  tc.Version = cfg_.HandshakeVersion;
  tc.Logf = cfg_.Logf;
  tc.RootCAs = cfg_.RootCAs;
  auto conn = svpn::tunnel::Dial(ctx, tc);
  if (!conn) return rt::fail(conn.error());
  // On a failed handshake the connection is closed here, because only a successful Dial hands the
  // connection to the caller.
  auto params = (*conn)->Handshake(ctx);
  if (!params) {
    (*conn)->Close();
    return rt::fail(params.error());
  }
  // NoKeepAlive zeroes the gateway's keep-alive after the handshake, before OnParams and the
  // supervisor see it.
  if (cfg_.NoKeepAlive) params->KeepAlive = rt::Duration::zero();
  if (cfg_.OnParams) cfg_.OnParams(*params);
  return svpn::session::Dialed{std::move(*conn), std::move(*params)};
}

rt::Result<> Client::Run(const rt::Context& ctx, Device* dev) {
  // Once per session, under its context: the login, every dial and the bypass route use
  // what it found.
  if (auto found = gateway::Resolve(ctx, gateway_); !found) {
    // A lookup cut short by ctx ends the run quietly, like a disconnect during the login.
    if (ctx.done()) return {};
    return rt::fail(found.error());
  }
  // The resolved IPv4 address becomes the GatewayIP of the route configuration, so that a bypass
  // route keeps the gateway off the tunnel.
  gateway_ip_ = gateway_.IPv4();
  ctrl_->PinAddress(gateway_.WebPin());
  auto first = Login(ctx);
  if (!first) {
    // A session ended by its context (a disconnect during the login) is not a failure.
    if (ctx.done()) return {};
    return rt::fail(first.error());
  }

  // Every exit after a successful login goes through this, so the gateway session is ended even
  // when the device cannot be opened.
  auto logout = [this] {
    if (cfg_.NoLogout) return;
    // The run's context has usually ended by now; the logout gets its own time.
    auto [lctx, cancel] = cfg_.Teardown.with_timeout(LogoutTimeout);
    if (auto err = Logout(lctx); err) rt::logf(cfg_.Logf, "logout: {}", err.message());
    // Releases the logout's timeout context once the logout has returned.
    cancel();
  };

  std::unique_ptr<tun::Device> tun_dev;
  if (!dev) {
    auto name = rt::trim(cfg_.TunName);
    if (name.empty()) {
      logout();
      return rt::fail(rt::Error("client: no device: set TunName (TUN mode) or pass a Device (userspace mode)"));
    }
    // An MTU of 0 means the TUN's default size, the same value the route set-up uses below.
    auto t = tun::Open(cfg_.TunName, cfg_.MTU == 0 ? tun::DefaultMTU : cfg_.MTU);
    if (!t) {
      logout();
      return rt::fail(rt::Error(fmt::format("open tun {}: {} (need Administrator on Windows / root on Linux)",
                                            rt::quote(cfg_.TunName), t.error().message()),
                                t.error()));
    }
    tun_dev = std::move(*t);
    dev = tun_dev.get();
  }

  svpn::session::Deps deps;
  deps.Counters = cfg_.Counters;
  deps.Device = dev;
  deps.Dial = [this](const rt::Context& c, const std::string& cookie) { return Dial(c, cookie); };
  deps.Login = [this](const rt::Context& c) -> rt::Result<std::string> {
    auto s = Login(c);
    if (!s) return rt::fail(s.error());
    return s->SvpnGInfo;
  };
  // Routes are installed only on a device this run opened itself; with a caller's Device or with
  // NoRoutes, deps.Apply stays empty.
  if (tun_dev && !cfg_.NoRoutes) {
    std::string ifname = tun_dev->Name();
    deps.Apply = [this, ifname](const rt::Context&, const Params& p) -> rt::Result<svpn::session::Teardown> {
      route::Config rc;
      // All of the gateway's parameters go into the Params base of the route configuration in one
      // assignment.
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

  // The supervisor starts from the first login's cookie and gets ReauthTimes + 3 attempts; for
  // example, ReauthTimes 3 allows 6.
  auto result = svpn::session::Run(ctx, first->SvpnGInfo, cfg_.ReauthInterval, cfg_.ReauthTimes + 3, cfg_.Logf, deps);
  // The TUN device is closed only after the supervisor has returned, and before the logout.
  if (tun_dev) tun_dev->Close();
  logout();
  return result;
}

}  // namespace h3c::client
