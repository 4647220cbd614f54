/*
 * Builds the VONE supervisor and runs it. New checks the config, fills in the dependencies that
 * have defaults and fixes the gateway address. Run resolves the gateway and logs in, then hands
 * off to Supervise, which calls Serve again and again with a growing delay, a re-login or a portal
 * reopen in between. Serve dials one tunnel, completes its handshake, starts a keep-alive thread
 * and runs one data phase: the caller's device, a TUN device it opens, or a loop that discards
 * frames. session_, creds_ (whose Captcha is cleared between retries), gateway_ and gateway_ip_
 * carry over from one call to the next.
 */
#include "vone/client/client.hpp"

#include <thread>

#include "pkg/gateway/resolver.hpp"
#include "pkg/rt/text.hpp"
#include "vone/tun/tun.hpp"
#include "vone/tunnel/server_error.hpp"

namespace vone::client {

namespace {

// The cause of an error OnTunnel gave: the session ends with it instead of re-dialling.
const rt::Error ErrTunnelRefused("client: the session refused the tunnel");

}  // namespace

namespace {

// Truncates to whole seconds, so 1500 ms prints "1s".
std::string Seconds(rt::Duration d) { return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// Calls the stored callable when the scope ends, on every return path. The deduction guide below
// lets it hold a lambda without naming the lambda's type.
template <class F>
struct OnExit {
  F Fn;
  ~OnExit() { Fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// Trims, then lower-cases, so " ALT " gives 1 and empty text picks the standard layout. The error
// quotes the untrimmed input.
rt::Result<int> ParseVariant(const std::string& text) {
  std::string v = rt::to_lower(rt::trim(text));
  if (v.empty() || v == "standard") return 0;
  if (v == "alt" || v == "alternate") return 1;
  return rt::fail(rt::errorf("client: unknown variant {} (want standard|alt)", rt::quote(text)));
}

std::vector<rt::IP> UsableIPs(std::span<const rt::IP> list) {
  std::vector<rt::IP> out;
  for (auto& a : list)
    if (a.is4() && a.as4_uint() != 0) out.push_back(rt::IP::v4(a.as4()));
  return out;
}

// Every check here runs before any dependency is called, so a bad config fails without touching
// the network.
rt::Result<std::unique_ptr<Client>> Client::New(Config cfg, Deps deps) {
  if (cfg.Server.empty()) return rt::fail(rt::Error("client: Server is required"));
  if (cfg.User.empty() && !cfg.SkipLogin) return rt::fail(rt::Error("client: User is required unless SkipLogin is set"));
  if (cfg.Server.find("://") == std::string::npos) cfg.Server = "https://" + cfg.Server;
  auto variant = ParseVariant(cfg.Variant);
  if (!variant) return rt::fail(variant.error());
  auto gateway = gateway::Parse(cfg.Server, gateway::PortRule::Default443);
  if (!gateway) {
    // Missing-address and missing-host failures share one "no host" message; any other parse
    // failure is wrapped as it is.
    if (rt::is(gateway.error(), gateway::ErrNoAddress) || rt::is(gateway.error(), gateway::ErrNoHost))
      return rt::fail(rt::errorf("client: bad Server {}: no host", rt::quote(cfg.Server)));
    return rt::fail(rt::wrap(gateway.error(), "client: bad Server"));
  }
  // Zero, the default, counts as not positive, so an unset Timeout becomes 30 s and an unset
  // KeepAlive becomes 15 s.
  if (cfg.Timeout <= rt::Duration::zero()) cfg.Timeout = DefaultTimeout;
  if (cfg.KeepAlive <= rt::Duration::zero()) cfg.KeepAlive = DefaultKeepAlive;
  // Dial is the only dependency with no default; the others fall back to the real TUN, routing,
  // clock, resolver and sleep.
  if (!deps.Dial) return rt::fail(rt::Error("client: no tunnel transport"));
  if (!deps.OpenTun) deps.OpenTun = vone::tun::Open;
  if (!deps.Apply) deps.Apply = route::Apply;
  if (!deps.Now) deps.Now = [] { return rt::Clock::now(); };
  if (!deps.Resolve) deps.Resolve = [](const rt::Context& ctx, gateway::Address& a) { return gateway::Resolve(ctx, a); };
  if (!deps.Sleep) deps.Sleep = [](const rt::Context& ctx, rt::Duration d) { return rt::sleep(ctx, d); };

  std::unique_ptr<Client> c(new Client());
  // A Counters object given by the caller is shared, so the caller sees the counts of every tunnel
  // this client runs.
  c->counters_ = cfg.Counters ? cfg.Counters : std::make_shared<device::Counters>();
  c->gateway_ = std::move(*gateway);
  c->variant_ = *variant;
  // A name is looked up in Run: New runs on the caller's thread (the window's, for a
  // Connect), which must not wait for a resolver.
  c->gateway_ip_ = c->gateway_.IPv4();
  c->session_ = cfg.SessionID;
  // With SkipLogin, web_ stays null, which turns off Login, Relogin (CanRelogin is false), the
  // every-third-failure reopen and the logout.
  if (!cfg.SkipLogin) {
    if (!deps.NewWebClient) return rt::fail(rt::Error("client: no web client"));
    auto web = deps.NewWebClient(cfg, c->gateway_);
    if (!web) return rt::fail(web.error());
    c->web_ = std::move(*web);
    c->creds_ = Credentials{cfg.User, cfg.Password, cfg.Captcha, cfg.SecCode};
    c->have_creds_ = true;
  }
  // cfg is moved only now because NewWebClient and creds_ above read from it.
  c->cfg_ = std::move(cfg);
  c->deps_ = std::move(deps);
  return c;
}

// The portal's latest identifier wins, so the next dial uses what a reopen or re-login handed out.
// session_ is the fallback under SkipLogin or when the portal's identifier is empty.
std::string Client::SessionID() const {
  if (web_) {
    if (auto id = web_->SessionID(); !id.empty()) return id;
  }
  return session_;
}

// Runs up to LoginAttempts tries. A captcha question is answered through OnCaptcha and retried; an
// auth error clears the captcha and retries; any other error returns at once. Each captcha round
// uses up one attempt.
rt::Result<std::string> Client::LoginSession(const rt::Context& ctx) {
  for (int attempt = 1; attempt <= LoginAttempts; ++attempt) {
    auto id = web_->Login(ctx, creds_);
    if (id) return id;
    const rt::Error& err = id.error();
    if (auto picture = web_->CaptchaPicture(err)) {
      // A question that arrives after an answer was sent means that answer failed, and the loop
      // stops instead of asking again.
      if (!creds_.Captcha.empty()) return rt::fail(rt::wrap(err, "captcha rejected or missing"));
      if (!cfg_.OnCaptcha) return rt::fail(rt::Error("captcha required but no OnCaptcha handler is configured"));
      auto answer = cfg_.OnCaptcha(*picture);
      if (!answer) return rt::fail(answer.error());
      creds_.Captcha = *answer;
      continue;
    }
    if (web_->IsAuthError(err)) {
      // The last attempt's own error is returned, not the generic message below.
      if (attempt == LoginAttempts) return rt::fail(err);
      rt::logf(cfg_.Logf, "login failed ({}); retrying with a fresh captcha", err.message());
      web_->ResetCaptcha();
      creds_.Captcha.clear();
      continue;
    }
    return rt::fail(err);
  }
  // Reached only when the final attempt ended in a captcha question that was then answered, for
  // example when OnCaptcha keeps returning empty text.
  return rt::fail(rt::errorf("login failed after {} attempts", LoginAttempts));
}

rt::Result<std::string> Client::Login(const rt::Context& ctx) {
  if (!web_) return rt::fail(rt::Error("client: login is disabled (SkipLogin)"));
  auto id = LoginSession(ctx);
  if (!id) return id;
  if (cfg_.OnSession) cfg_.OnSession(*id);
  // Only the first non-empty identifier is stored here; later ones are read through
  // web_->SessionID.
  if (session_.empty() && !id->empty()) session_ = *id;
  return id;
}

// Both captcha states are cleared because an earlier answer belongs to an old picture. The login
// is limited to 180 s under the session's context.
rt::Error Client::Relogin(const rt::Context& parent) {
  auto [ctx, cancel] = parent.with_timeout(std::chrono::seconds(180));
  OnExit done{cancel};
  creds_.Captcha.clear();
  web_->ResetCaptcha();
  auto id = LoginSession(ctx);
  if (!id) return id.error();
  // Unlike Login, this overwrites session_ and does not call OnSession.
  if (!id->empty()) session_ = *id;
  // The identifier is a credential: it stays out of the log.
  rt::logf(cfg_.Logf, "tunnel: new session");
  return {};
}

rt::Error Client::Run(const rt::Context& ctx, device::PacketDevice* dev) {
  // Once per session, under its context: the login, every tunnel and the bypass route use
  // what it found.
  if (auto found = deps_.Resolve(ctx, gateway_); !found) return ctx.done() ? rt::Error() : found.error();
  gateway_ip_ = gateway_.IPv4();
  // Pins the portal to the resolved address, so the login uses the same address that the tunnels
  // dial.
  if (web_) web_->PinAddress(gateway_.WebPin());
  if (!cfg_.SkipLogin) {
    if (auto id = Login(ctx); !id) return id.error();
  }
  // The caller's context has usually ended by the time the logout runs.
  OnExit logout{[this] {
    // Nothing is done under SkipLogin or NoLogout. Because the guard is set up only after the
    // login, a failed login returns without a logout. Logout errors are only logged.
    if (!web_ || cfg_.NoLogout) return;
    auto [lctx, cancel] = cfg_.Teardown.with_timeout(std::chrono::seconds(10));
    if (auto err = web_->Logout(lctx)) rt::logf(cfg_.Logf, "logout failed: {}", err.message());
    cancel();
  }};
  // This check comes after the logout guard, so a login that gave back an empty identifier is
  // still logged out.
  if (SessionID().empty()) return rt::Error("client: no session id: log in, or set SessionID with SkipLogin");
  return Supervise(ctx, dev);
}

// The delay starts at 1 s and doubles after each wait while it is below HealthySession, with
// MaxDelay as the cap: 1, 2, 4, 8, 16, 32 s, then it stays at 32 because 32 is not below 30. A
// tunnel that lasted more than 30 s resets the delay and the failure count before its own failure
// is counted.
rt::Error Client::Supervise(const rt::Context& ctx, device::PacketDevice* dev) {
  rt::Duration delay = std::chrono::seconds(1);
  int failures = 0;
  for (;;) {
    auto start = deps_.Now();
    rt::Error err = Serve(ctx, dev);
    // Any failure that comes after the context has ended is treated as a normal end.
    if (ctx.done()) return {};
    // Only OnTunnel's refusal, which carries ErrTunnelRefused as its cause, ends the loop with an
    // error.
    if (rt::is(err, ErrTunnelRefused)) return err;
    if (deps_.Now() - start > HealthySession) {
      failures = 0;
      delay = std::chrono::seconds(1);
    }
    ++failures;
    rt::logf(cfg_.Logf, "tunnel: disconnected: {} (failure {}); retrying in {}", err.message(), failures, Seconds(delay));
    const auto* server_err = rt::as<tunnel::ServerError>(err);
    // A re-login happens only when the server asks for one and CanRelogin holds; success resets
    // the back-off. When a re-login is asked for but not possible, the every-third-failure reopen
    // below can still run, for example on failures 3 and 6.
    if (server_err && server_err->RequiresRelogin() && CanRelogin()) {
      if (auto relogin_err = Relogin(ctx)) {
        rt::logf(cfg_.Logf, "tunnel: re-login failed: {}", relogin_err.message());
      } else {
        delay = std::chrono::seconds(1);
        failures = 0;
      }
    } else if (failures % 3 == 0 && web_) {
      auto [rctx, cancel] = ctx.with_timeout(std::chrono::seconds(15));
      if (auto reopen_err = web_->Reopen(rctx))
        rt::logf(cfg_.Logf, "tunnel: session reopen failed: {}", reopen_err.message());
      else
        rt::logf(cfg_.Logf, "tunnel: session reopened");
      cancel();
    }
    // A wait that returns false, or a context that has ended, stops the loop quietly.
    if (!deps_.Sleep(ctx, delay) || ctx.done()) return {};
    if (delay < HealthySession) delay = std::min<rt::Duration>(delay * 2, MaxDelay);
  }
}

// A new TunnelConfig is built for each dial, so a session identifier changed by a re-login or
// reopen is used at once.
rt::Error Client::Serve(const rt::Context& ctx, device::PacketDevice* dev) {
  TunnelConfig tc;
  tc.Gateway = gateway_;
  tc.Insecure = cfg_.Insecure;
  tc.SessionID = SessionID();
  tc.Variant = variant_;
  tc.SkipConnect = cfg_.SkipConnect;
  tc.TLSBackend = cfg_.TLSBackend;
  tc.HelperPath = cfg_.HelperPath;
  tc.Timeout = cfg_.Timeout;
  tc.Logf = cfg_.Logf;
  tc.ClientIP = rt::IP::parse(rt::trim(cfg_.ClientIP));
  auto dialed = deps_.Dial(ctx, tc);
  if (!dialed) return dialed.error();
  Tunnel& t = **dialed;
  // Closes the tunnel on every return after a successful dial, a failed handshake included.
  OnExit close{[&t] { t.Close(); }};

  auto pkt = t.Handshake(ctx);
  if (!pkt) return pkt.error();
  if (cfg_.OnTunnel) {
    if (auto err = cfg_.OnTunnel(*pkt)) return rt::Error(err.message(), ErrTunnelRefused);
  }
  if (auto err = t.SendHandshakeComplete()) return err;

  auto [child, cancel] = ctx.with_cancel();
  // The thread gets its own copy of the child context and of the settings; mode is 1 when the
  // server packet sets NeverTimeout. The jthread joins when it is destroyed, and t lives until
  // after that.
  std::jthread keep_alive([&t, c = child, mode = pkt->NeverTimeout ? 1 : 0, interval = cfg_.KeepAlive] {
    (void)t.KeepAliveLoop(c, mode, interval);
  });
  // Runs before the keep-alive task is joined: it ends that task's wait and any write it
  // is blocked in.
  OnExit stop{[&] {
    cancel();
    t.Close();
  }};

  // Picks one phase: the caller's device first, then a TUN device when TunName is not blank, else
  // hold mode. All three run under child, which the stop guard cancels.
  if (dev) return RunPump(child, t, *dev);
  if (!rt::trim(cfg_.TunName).empty()) return ServeTun(child, t, *pkt);
  rt::logf(cfg_.Logf, "tunnel: keep-alive every {} (hold mode)", Seconds(cfg_.KeepAlive));
  return HoldOpen(child, t);
}

// Opens a TUN device with the working MTU. Unless NoConfigure is set, it applies the packet's
// address, netmask, usable DNS and WINS servers and routes, plus the gateway's bypass address. If
// configuring fails, the device is closed before returning.
rt::Error Client::ServeTun(const rt::Context& ctx, Tunnel& t, const tunnel::LoginServerPacket& pkt) {
  auto dev = deps_.OpenTun(cfg_.TunName, Mtu());
  if (!dev) return dev.error();
  route::Teardown teardown;
  if (!cfg_.NoConfigure) {
    route::Config rc;
    rc.Interface = (*dev)->Name();
    rc.LocalIP = pkt.ClientIP;
    rc.Netmask = pkt.Netmask;
    rc.MTU = Mtu();
    rc.DNS = UsableIPs(pkt.DNS);
    rc.WINS = UsableIPs(pkt.WINS);
    rc.Routes = pkt.Routes();
    rc.FullTunnel = cfg_.FullTunnel;
    rc.GatewayIP = gateway_ip_;
    rc.Logf = cfg_.Logf;
    auto applied = deps_.Apply(rc);
    if (!applied) {
      (void)(*dev)->Close();
      return rt::wrap(applied.error(), "configure interface");
    }
    teardown = std::move(*applied);
  }
  // Declared after the device, so the routes are undone on return, after the Close below has run.
  OnExit undo{[&] {
    if (teardown) teardown();
  }};
  // The next tunnel session opens a new one.
  auto err = RunPump(ctx, t, **dev);
  (void)(*dev)->Close();
  return err;
}

// A new pump is made for each data phase, with packets limited to Mtu() bytes and counted into the
// client's shared counters.
rt::Error Client::RunPump(const rt::Context& ctx, Tunnel& t, device::PacketDevice& dev) {
  device::Pump pump(ctx, dev,
                    {.MaxPacket = static_cast<size_t>(Mtu()), .Counters = counters_, .Logf = cfg_.Logf, .ThreadName = "tw-vone-dev"});
  return t.Pump(ctx, pump);
}

// Discards frames until a read fails; once the context has ended, that failure comes from the
// Close above and is reported as no error.
rt::Error Client::HoldOpen(const rt::Context& ctx, Tunnel& t) {
  // Closing the connection is the only way to end a read that is blocked in it.
  auto closer = ctx.on_cancel([&t] { t.Close(); });
  for (;;) {
    if (auto err = t.DiscardFrame()) return ctx.done() ? rt::Error() : err;
  }
}

}  // namespace vone::client
