/*
 * Drives one DPTech SSL VPN connection at a time: Connect records an attempt under a new
 * generation number, and Run, on its own task, takes that attempt and performs it. Sequence
 * performs the steps in order: client, stale-session logout, login, tunnel, IP configuration,
 * kernel routes, packet loops, then keep-alives. Run then undoes the attempt through Fail, Expire
 * or Clean. Every write to the shared state goes through IfCurrent under mu_, so an attempt that a
 * newer Connect, DisconnectAsync or Expire has superseded changes nothing the caller sees. The
 * gateway cookie is cached in a session file next to the config, so that the next run can log out
 * a session this one left behind.
 */
#include "dptech/client/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/file.hpp"
#include "pkg/rt/text.hpp"

namespace dptech::client {

namespace {

using sslvpn::LogPrintf;

std::string MaskText(const std::array<uint8_t, 4>& m) { return rt::IP::v4(m).text(); }

nlohmann::ordered_json SaJson(const sslvpn::SAEntry& sa) {
  nlohmann::ordered_json j;
  j["SPI"] = sa.SPI;
  // Empty keys are written as JSON null rather than an empty base64 string.
  j["AESKey"] = sa.AESKey.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(rt::base64_encode(sa.AESKey));
  j["HMACKey"] = sa.HMACKey.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(rt::base64_encode(sa.HMACKey));
  j["LocalPort"] = sa.LocalPort;
  j["RemotePort"] = sa.RemotePort;
  return j;
}

std::vector<rt::Prefix> RoutePrefixes(const DPTechClient& c) {
  std::vector<rt::Prefix> out;
  for (const auto& r : c.Routes) out.push_back(r.Net());
  return out;
}

// Matches by message text only: either fragment anywhere in the gateway's error counts as the
// sharing limit.
bool IsSharingLimit(const rt::Error& err) {
  const std::string& m = err.message();
  return m.find("达到上限") != std::string::npos || m.find("公用") != std::string::npos;
}

}  // namespace

Deps SystemDeps() {
  Deps d;
  // The real dependencies; Manager's constructor fills any member a caller left unset from these.
  d.NewClient = [](const Config& cfg, const std::string& password) -> rt::Result<std::shared_ptr<DPTechClient>> {
    sslvpn::ClientOptions o;
    o.Insecure = cfg.Insecure;
    auto c = DPTechClient::New(cfg.Hostname, cfg.Port, cfg.Account, password, o);
    if (!c) return rt::fail(c.error());
    return std::shared_ptr<DPTechClient>(std::move(*c));
  };
  d.Login = [](const rt::Context& ctx, DPTechClient& c) { return c.Login(ctx); };
  d.LogoutSession = [](const rt::Context& ctx, DPTechClient& c, const std::string& cookie) {
    return c.LogoutSession(ctx, cookie);
  };
  d.GetIPConfig = [](const rt::Context& ctx, DPTechClient& c) {
    // The three queries run in order, and the first error stops the chain and is returned.
    if (auto err = c.GetIPConfig(ctx)) return err;
    LogPrintf("[+] Querying routing resources...\n");
    if (auto err = c.GetRoutes(ctx)) return err;
    LogPrintf("[+] Exchanging SA security association keys...\n");
    return c.GetSA(ctx);
  };
  d.KeepAlive = [](const rt::Context& ctx, DPTechClient& c) { return c.KeepAlive(ctx); };
  d.Logout = [](const rt::Context& ctx, DPTechClient& c) { return c.Logout(ctx); };
  d.StartTunnel = [](const rt::Context& ctx, const DPTechClient& c, const std::string& name) {
    return sslvpn::Tunnel::Start(ctx, c.Gateway.Host, c.CookieVal, name, c.OutboundSA.LocalPort);
  };
  d.ConfigureInterface = [](const std::string& name, const rt::IP& addr, const std::array<uint8_t, 4>& mask,
                            std::span<const rt::Prefix> routes) {
    return sslvpn::ConfigureInterface(name, addr, mask, routes, sslvpn::LogSink());
  };
  d.ConfigureFullTunnel = [](const std::string& name, const std::optional<rt::IP>& gateway) {
    return sslvpn::ConfigureFullTunnel(name, gateway);
  };
  d.Wait = [](const rt::Context& ctx, rt::Duration dur) { return rt::sleep(ctx, dur); };
  d.IsRoot = [] { return ::geteuid() == 0; };
  return d;
}

Manager::Manager(std::string config_path, Deps deps)
    : config_path_(std::move(config_path)), session_path_(config_path_ + ".session"), deps_(std::move(deps)) {
  auto sys = SystemDeps();
  // Unset members keep the real ones.
  if (!deps_.NewClient) deps_.NewClient = sys.NewClient;
  if (!deps_.Login) deps_.Login = sys.Login;
  if (!deps_.LogoutSession) deps_.LogoutSession = sys.LogoutSession;
  if (!deps_.GetIPConfig) deps_.GetIPConfig = sys.GetIPConfig;
  if (!deps_.KeepAlive) deps_.KeepAlive = sys.KeepAlive;
  if (!deps_.Logout) deps_.Logout = sys.Logout;
  if (!deps_.StartTunnel) deps_.StartTunnel = sys.StartTunnel;
  if (!deps_.ConfigureInterface) deps_.ConfigureInterface = sys.ConfigureInterface;
  if (!deps_.ConfigureFullTunnel) deps_.ConfigureFullTunnel = sys.ConfigureFullTunnel;
  if (!deps_.Wait) deps_.Wait = sys.Wait;
  if (!deps_.IsRoot) deps_.IsRoot = sys.IsRoot;
}

rt::Result<Config> Manager::UpdateConfig(const ConfigUpdate& u) {
  Config next = CurrentConfig();
  // Empty text fields in the update keep the current value, while the optional fields replace it
  // only when they are set.
  if (!u.Hostname.empty()) next.Hostname = u.Hostname;
  if (!u.Port.empty()) next.Port = u.Port;
  if (!u.Account.empty()) next.Account = u.Account;
  next.Hostname = rt::trim(next.Hostname);
  next.Port = rt::trim(next.Port);
  next.Account = rt::trim(next.Account);
  if (u.ForceLegacy) next.ForceLegacy = *u.ForceLegacy;
  if (u.TunMode) next.TunMode = sslvpn::NormalizeTunMode(*u.TunMode);
  if (u.TunName) next.TunName = rt::trim(*u.TunName);
  if (u.FullTunnel) next.FullTunnel = *u.FullTunnel;
  if (u.Insecure) next.Insecure = *u.Insecure;
  if (next.Hostname.empty() || next.Port.empty() || next.Account.empty())
    return rt::fail(rt::Error("hostname, port and account are required"));
  // The password is never persisted with the config.
  next.Password.clear();
  // The stored config is replaced only after the file write succeeds, so a failed write leaves
  // both the file and config_ as they were.
  if (auto err = sslvpn::WriteConfig(config_path_, next, false)) return rt::fail(rt::wrap(err, "failed to write config"));
  std::unique_lock lk(mu_);
  config_ = next;
  return next;
}

Config Manager::CurrentConfig() const {
  std::shared_lock lk(mu_);
  return config_;
}

// Only records the attempt and resets the visible state; nothing reaches the network until Run
// takes the pending attempt.
rt::Error Manager::Connect(const Config& in, const std::string& password, const std::string& source) {
  Config cfg = in;
  cfg.Hostname = rt::trim(cfg.Hostname);
  cfg.Port = rt::trim(cfg.Port);
  cfg.Account = rt::trim(cfg.Account);
  if (cfg.Hostname.empty() || cfg.Port.empty() || cfg.Account.empty())
    return rt::Error("hostname, port and account are required");
  if (password.empty()) return rt::Error("password is required (none stored in the INI file or OS keyring)");

  std::function<void()> old_cancel;
  {
    std::unique_lock lk(mu_);
    Attempt a;
    // Each connect gets a fresh generation, which makes any attempt still under way stale for
    // IfCurrent.
    a.Gen = ++generation_;
    a.Cfg = cfg;
    a.Password = password;
    pending_ = std::move(a);
    old_cancel = std::exchange(cancel_, nullptr);
    state_ = "connecting";
    last_err_.clear();
    error_code_.clear();
    connected_at_.reset();
    session_active_ = false;
    config_ = cfg;
    client_.reset();
    tunnel_.reset();
  }
  // The previous attempt's cancel runs after the lock is released, so whatever cancellation
  // triggers never runs while mu_ is held.
  if (old_cancel) old_cancel();
  LogPrintf("[+] Password source: {}\n", source);
  LogPrintf("[+] Connecting to {}:{} as {}...\n", cfg.Hostname, cfg.Port, cfg.Account);
  return {};
}

// The generation check and `fn` run under one hold of mu_, so an attempt cannot be superseded
// between the check and the write.
bool Manager::IfCurrent(uint64_t gen, const std::function<void()>& fn) {
  std::unique_lock lk(mu_);
  if (gen != generation_) return false;
  fn();
  return true;
}

rt::Error Manager::Run(const rt::Context& ctx, const rt::Context& teardown, const StateFn& on_state) {
  auto [actx, cancel] = ctx.with_cancel();
  std::optional<Attempt> taken;
  bool current = false;
  {
    std::unique_lock lk(mu_);
    // The pending attempt is taken even when it is stale, so a later Run never finds it again; a
    // second Run with no new Connect gets the error below.
    taken = std::exchange(pending_, std::nullopt);
    current = taken && taken->Gen == generation_;
    if (current) {
      cancel_ = cancel;
      // running_ counts tasks inside Run; DisconnectAsync uses it to choose between
      // "disconnecting" and "disconnected".
      ++running_;
    }
  }
  if (!current) {
    cancel();
    // Superseded before it began: nothing was made, so nothing is undone.
    return taken ? rt::Error() : rt::Error("manager: no connection attempt to run");
  }
  Attempt& a = *taken;
  // Every step waits on actx, which the owner's ctx, a newer Connect, DisconnectAsync or Expire
  // can each cancel.
  a.Ctx = actx;
  auto notify = [&](const std::string& state) {
    if (on_state) on_state(state);
  };
  // The owner's end is a disconnect from that moment on, not from when this task notices.
  auto on_end = ctx.on_cancel([this, gen = a.Gen] {
    if (IfCurrent(gen)) DisconnectAsync();
  });
  notify("connecting");

  rt::Error err;
  // Stays Failed if Sequence throws, so the exception's message goes through Fail like any other
  // error.
  Outcome out = Outcome::Failed;
  try {
    out = Sequence(a, notify, err);
  } catch (const std::exception& e) {
    err = rt::errorf("internal error: {}", e.what());
  } catch (...) {
    err = rt::Error("internal error: unknown exception");
  }
  rt::Error result;
  // The way out undoes what the attempt made whatever happened on the way in; the tunnel's
  // own destructor closes it should even this throw.
  try {
    // Fail and Expire return false when the attempt was superseded meanwhile; it then falls
    // through to Clean, which still closes the tunnel and logs out.
    if (out == Outcome::Failed && Fail(a, teardown, err)) {
      result = err;
    } else if (out == Outcome::Expired && Expire(a)) {
      result = rt::Error("session timed out");
    } else {
      bool disconnecting = false;
      {
        std::shared_lock lk(mu_);
        disconnecting = state_ == "disconnecting";
      }
      if (disconnecting) notify("disconnecting");
      Clean(a, teardown);
    }
  } catch (const std::exception& e) {
    LogPrintf("[!] Clean-up failed: {}\n", e.what());
  } catch (...) {
    LogPrintf("[!] Clean-up failed: unknown exception\n");
  }
  // Cancelling actx and dropping the tunnel and client happen on every path, including after a
  // clean-up that threw.
  cancel();
  a.Tunnel.reset();
  a.Client.reset();
  // Dropping on_end before the final state keeps the owner's cancel from starting a disconnect for
  // an attempt that has already ended.
  on_end.reset();
  std::string final_state;
  {
    std::unique_lock lk(mu_);
    // Only the last running task turns "disconnecting" into "disconnected", e.g. when an old task
    // ends while a newer one still runs, the state stays with the newer one.
    if (--running_ == 0 && state_ == "disconnecting") state_ = "disconnected";
    final_state = state_;
  }
  // "connected" and "connecting" are reported from inside Sequence; only the end states are
  // reported here.
  if (final_state == "disconnected" || final_state == "error") notify(final_state);
  return result;
}

Manager::Outcome Manager::Sequence(Attempt& a, const StateFn& notify, rt::Error& err) {
  auto superseded = [&] { return !IfCurrent(a.Gen); };
  // A step that failed because the attempt was superseded meanwhile is not a failure.
  auto failed = [&](rt::Error e) {
    // An error seen after the context was cancelled or the generation moved on is the disconnect's
    // doing, so it is not recorded as this attempt's failure.
    if (a.Ctx.done() || superseded()) return Outcome::Superseded;
    err = std::move(e);
    return Outcome::Failed;
  };

  auto made = deps_.NewClient(a.Cfg, a.Password);
  if (!made) return failed(made.error());
  a.Client = *made;
  const std::shared_ptr<DPTechClient>& c = a.Client;
  c->ForceLegacy = a.Cfg.ForceLegacy;
  // Forcing the legacy protocol also pins the client's protocol version to 1.
  if (c->ForceLegacy) c->ProtocolVersion = 1;
  if (!IfCurrent(a.Gen, [&] { client_ = c; })) return Outcome::Superseded;

  auto choice = sslvpn::ResolveTun(a.Cfg.TunMode, a.Cfg.TunName, a.Cfg.FullTunnel);
  // A TUN interface is chosen by ResolveTun from mode, name and full-tunnel setting; an empty name
  // means user-space only, which needs no root.
  if (!choice.TunName.empty() && !deps_.IsRoot())
    return failed(rt::Error("TUN mode requires root on Linux; run with sudo or choose user-space mode"));

  // Runs before the new login, so a session cached by an earlier run can free its slot on the
  // gateway first.
  LogoutStale(a.Ctx, *c);
  if (superseded()) return Outcome::Superseded;

  if (auto e = LoginWithRetries(a.Ctx, *c)) return failed(e);
  // From here on the way out logs the session out, whoever ends the attempt.
  a.LoggedIn = true;
  LogPrintf("[+] Session established (Dptech_SSLID cookie received).\n");
  bool current = IfCurrent(a.Gen, [&] { session_active_ = true; });
  // The cookie is saved even when superseded, so that if the logout in Clean fails the next run
  // can still log this session out.
  WriteSession(*c);
  if (!current) return Outcome::Superseded;

  if (choice.TunName.empty())
    LogPrintf("[+] Initializing data tunnel in user-space only...\n");
  else
    LogPrintf("[+] Initializing data tunnel on interface {}...\n", choice.TunName);
  auto started = deps_.StartTunnel(a.Ctx, *c, choice.TunName);
  if (!started) return failed(rt::wrap(started.error(), "tunnel initialization failed"));
  a.Tunnel = std::move(*started);
  const std::shared_ptr<sslvpn::Tunnel>& tunnel = a.Tunnel;
  // The tunnel is marked full-tunnel before any routes exist, from the resolved choice rather than
  // the raw config.
  tunnel->SetFullTunnel(choice.FullTunnel);
  if (!IfCurrent(a.Gen, [&] {
        client_ = c;
        tunnel_ = tunnel;
      }))
    return Outcome::Superseded;

  LogPrintf("[+] Querying virtual IP resources...\n");
  if (auto e = deps_.GetIPConfig(a.Ctx, *c)) return failed(rt::wrap(e, "failed to get IP config"));
  // A configuration that arrives after a disconnect configures nothing.
  if (superseded()) return Outcome::Superseded;
  std::string ip = c->AssignedIP.text();
  std::string mask = MaskText(c->SubnetMask);
  LogPrintf("[+] Assigned Virtual IP: {} (Mask: {})\n", ip, mask);
  LogPrintf("[+] Received {} target subnets from gateway.\n", c->Routes.size());
  // Rewritten now that the address, routes and SA keys are known.
  WriteSession(*c);
  LogPrintf("[+] Cryptographic keys negotiated successfully!\n");
  LogPrintf("    Outbound SPI: 0x{:08x} (Port: Local={}, Remote={})\n", c->OutboundSA.SPI, c->OutboundSA.LocalPort,
            c->OutboundSA.RemotePort);
  LogPrintf("    Inbound SPI:  0x{:08x} (Port: Local={}, Remote={})\n", c->InboundSA.SPI, c->InboundSA.LocalPort,
            c->InboundSA.RemotePort);

  if (!choice.TunName.empty()) {
    LogPrintf("[+] Configuring kernel routing and interface...\n");
    auto routes = RoutePrefixes(*c);
    auto td = deps_.ConfigureInterface(choice.TunName, c->AssignedIP, c->SubnetMask, routes);
    if (!td) return failed(rt::wrap(td.error(), "interface configuration failed"));
    // The tunnel undoes it when it closes, on every way out from here.
    tunnel->AddTeardown(*td);
    if (superseded()) return Outcome::Superseded;
    if (choice.FullTunnel) {
      auto full = deps_.ConfigureFullTunnel(choice.TunName, c->Gateway.IPv4());
      // A failed full tunnel is not fatal: the split routes already installed stay in use.
      if (!full) {
        LogPrintf("[!] Full-tunnel setup failed ({}); continuing with split-tunnel routes.\n", full.error());
      } else {
        tunnel->AddTeardown(*full);
        if (superseded()) return Outcome::Superseded;
        LogPrintf("[+] Full-tunnel default route installed (gateway pinned to the physical route).\n");
      }
    }
    LogPrintf("[+] Interface configured. Routing traffic through the tunnel!\n");
  } else {
    LogPrintf("[+] Running completely in user-space (No TUN interface).\n");
  }

  // Packet loops start only after the interface and routes are in place, using both SAs from
  // GetIPConfig.
  if (auto e = tunnel->RunLoops(c->OutboundSA, c->InboundSA)) return failed(rt::wrap(e, "tunnel initialization failed"));
  LogPrintf("[+] VPN tunnel active and processing packets!\n");

  // The web client keeps its library for the whole session (H3C and VONE let theirs go once
  // logged in: they are done with the web). Letting it go between keep-alives saved some 4 MB
  // resident, nearly all of it library pages shared with other programs (0.5 MB its own), but
  // cost each keep-alive a load, a TLS setup from scratch and an unload: about 57 ms of CPU,
  // against under 1 ms on a kept connection and about 30 ms on a new one.
  if (!IfCurrent(a.Gen, [&] {
        state_ = "connected";
        connected_at_ = rt::Clock::now();
        last_err_.clear();
        error_code_.clear();
      }))
    return Outcome::Superseded;
  notify("connected");
  return KeepAlive(a);
}

Manager::Outcome Manager::KeepAlive(Attempt& a) {
  // Wait returns false once actx is cancelled, which is the loop's normal end; every
  // KeepAliveEvery a keep-alive is sent.
  while (deps_.Wait(a.Ctx, deps_.KeepAliveEvery)) {
    auto err = deps_.KeepAlive(a.Ctx, *a.Client);
    if (!err) continue;
    // Only an expired session ends the session here; other errors are logged and the next
    // keep-alive tries again.
    if (rt::is(err, sslvpn::ErrSessionExpired)) return Outcome::Expired;
    if (a.Ctx.done()) break;
    LogPrintf("[!] Keep-alive failed: {}\n", err);
  }
  // Only a disconnect, an expiry or a newer attempt ends the wait.
  return Outcome::Superseded;
}

void Manager::LogoutStale(const rt::Context& ctx, DPTechClient& c) {
  auto data = rt::read_file(session_path_);
  // A missing or unreadable cache means there is nothing to log out.
  if (!data || !*data) return;
  std::string cookie;
  // Parsed without exceptions; text that is not JSON is taken as the bare cookie that WriteSession
  // saves when it is not UTF-8.
  auto j = nlohmann::json::parse(**data, nullptr, false);
  if (!j.is_discarded()) {
    // Valid JSON without a string cookie_val leaves the cookie empty, so nothing is logged out and
    // the file stays.
    if (j.is_object() && j.contains("cookie_val") && j["cookie_val"].is_string()) cookie = j["cookie_val"];
  } else {
    cookie = rt::trim(**data);
  }
  if (cookie.empty()) return;
  LogPrintf("[+] Found a session left over from the previous run; logging it out first...\n");
  auto err = deps_.LogoutSession(ctx, c, cookie);
  // A disconnect cut it short: nothing to say, the next connect tries again.
  if (err && !rt::is(err, sslvpn::ErrSessionExpired) && ctx.done()) return;
  AfterLogout(err, {"[+] Stale session logged out successfully.\n",
                    "[+] Stale session already invalid on the gateway; clearing cached session.\n",
                    "[!] Stale session logout failed: {} (will retry on next connect)\n"});
}

// A session the gateway already forgot counts as logged out; on any other error the cache is kept
// so the logout can be retried.
void Manager::AfterLogout(const rt::Error& err, const LogoutLines& lines) {
  if (!err) {
    sslvpn::LogWrite(lines.Done);
    DeleteSession();
  } else if (rt::is(err, sslvpn::ErrSessionExpired)) {
    sslvpn::LogWrite(lines.Gone);
    DeleteSession();
  } else {
    sslvpn::LogWrite(fmt::format(fmt::runtime(lines.Failed), err));
  }
}

// Sharing-limit refusals retry without end and do not use up attempts, each wait doubling up to
// SharingMaxWait; any other error is retried until LoginAttempts tries have failed, PlainRetryWait
// apart.
rt::Error Manager::LoginWithRetries(const rt::Context& ctx, DPTechClient& c) {
  int attempt = 1;
  rt::Duration sharing_wait = SharingFirstWait;
  for (;;) {
    LogPrintf("[+] Authenticating with gateway...\n");
    auto err = deps_.Login(ctx, c);
    if (!err) return {};
    if (ctx.done()) return ctx.err();
    if (IsSharingLimit(err)) {
      LogPrintf("[!] Sharing limit reached. Retrying login in {}...\n", rt::duration_text(sharing_wait));
      // A cancelled wait returns the context's error, not the login's.
      if (!deps_.Wait(ctx, sharing_wait)) return ctx.err();
      sharing_wait = std::min<rt::Duration>(sharing_wait * 2, SharingMaxWait);
      continue;
    }
    if (attempt >= LoginAttempts) return err;
    LogPrintf("[!] Authentication attempt {}/{} failed ({}). Waiting {} for server session release...\n", attempt,
              LoginAttempts, err, rt::duration_text(PlainRetryWait));
    if (!deps_.Wait(ctx, PlainRetryWait)) return ctx.err();
    ++attempt;
  }
}

bool Manager::Fail(Attempt& a, const rt::Context& teardown, const rt::Error& err) {
  // The error is published and the client and tunnel are hidden before the slow teardown, under
  // one lock with the generation check.
  bool current = IfCurrent(a.Gen, [&] {
    state_ = "error";
    last_err_ = err.message();
    error_code_.clear();
    client_.reset();
    tunnel_.reset();
    connected_at_.reset();
    session_active_ = false;
  });
  if (!current) return false;
  if (a.Tunnel) a.Tunnel->Close();
  if (a.Client && a.LoggedIn) {
    // The teardown context is used because actx may already be cancelled; the cache is deleted
    // even when this logout fails.
    if (auto lerr = deps_.Logout(teardown, *a.Client)) LogPrintf("[!] Logout after failed connect returned: {}\n", lerr);
    DeleteSession();
  }
  LogPrintf("[!] Connection failed: {}\n", err);
  return true;
}

bool Manager::Expire(Attempt& a) {
  std::function<void()> cancel;
  bool current = IfCurrent(a.Gen, [&] {
    // Raising the generation stops the on_end hook and every later IfCurrent of this attempt from
    // acting on it.
    ++generation_;
    tunnel_.reset();
    cancel = std::move(cancel_);
    client_.reset();
    state_ = "error";
    last_err_ = "session timed out";
    error_code_ = "session_expired";
    connected_at_.reset();
    session_active_ = false;
  });
  if (!current) return false;
  // No logout is sent: the gateway has already ended the session, so the cache is simply deleted.
  if (cancel) cancel();
  if (a.Tunnel) a.Tunnel->Close();
  DeleteSession();
  LogPrintf("[!] Session timed out on the gateway. Please connect again.\n");
  return true;
}

void Manager::Clean(Attempt& a, const rt::Context& teardown) {
  if (a.Tunnel) a.Tunnel->Close();
  // A login that completed after the disconnect is logged out too: the attempt made it.
  if (!a.Client || !a.LoggedIn) return;
  LogPrintf("[+] Cleaning up session...\n");
  AfterLogout(deps_.Logout(teardown, *a.Client),
              {"[+] Session logged out successfully.\n",
               "[+] Session already invalid on the gateway; clearing cached session.\n",
               "[!] Logout failed: {} (keeping cached session for retry)\n"});
}

void Manager::DisconnectAsync() {
  std::function<void()> cancel;
  {
    std::unique_lock lk(mu_);
    client_.reset();
    tunnel_.reset();
    cancel = std::move(cancel_);
    session_active_ = false;
    ++generation_;
    // A task under way undoes its attempt and then says "disconnected"; without one there is
    // nothing left to undo.
    bool live = state_ == "connecting" || state_ == "connected" || state_ == "error";
    // A state that is already "disconnected" or "disconnecting" becomes "disconnected"; a live one
    // waits for its running task to finish undoing it.
    state_ = live && running_ > 0 ? "disconnecting" : "disconnected";
    last_err_.clear();
    error_code_.clear();
    connected_at_.reset();
  }
  // The waits and requests end now, not when the task gets to them.
  if (cancel) cancel();
}

std::string Manager::State() const {
  std::shared_lock lk(mu_);
  return state_;
}

std::string Manager::ErrorCode() const {
  std::shared_lock lk(mu_);
  return error_code_;
}

std::shared_ptr<sslvpn::Tunnel> Manager::CurrentTunnel() const {
  std::shared_lock lk(mu_);
  return tunnel_;
}

std::map<std::string, std::string> Manager::StatusMap() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::string> m{{"state", state_}, {"error", last_err_}};
  // connected_at_ is set only on reaching "connected" and cleared by every disconnect or failure.
  if (connected_at_)
    m["connected_seconds"] =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::now() - *connected_at_).count());
  if (state_ == "connected" && client_) {
    // Address and mask are shown only once the gateway's configuration has been parsed.
    if (client_->HasLegacyConfigParsed) {
      m["assigned_ip"] = client_->AssignedIP.text();
      m["assigned_mask"] = MaskText(client_->SubnetMask);
    }
    m["route_count"] = std::to_string(client_->Routes.size());
  }
  if (tunnel_) {
    m["network_mode"] = tunnel_->TunName().empty() ? "userspace" : "tun";
    if (!tunnel_->TunName().empty()) m["tun_name"] = tunnel_->TunName();
  }
  return m;
}

void Manager::WriteSession(const DPTechClient& c) {
  // JSON holds only UTF-8, and the gateway's cookie is whatever bytes it sent: such a cookie
  // is kept bare, which the stale-session clean-up reads as it is, so that the next run can
  // still log this session out.
  if (!rt::valid_utf8(c.CookieVal)) {
    if (auto err = rt::write_file_atomic(session_path_, c.CookieVal + "\n", 0600))
      LogPrintf("[!] Failed to save session cache: {}\n", err);
    return;
  }
  nlohmann::ordered_json j;
  j["base_url"] = c.BaseURL;
  j["cookie_val"] = c.CookieVal;
  // "<nil>" marks an address not known yet, as in the copy written right after login.
  j["assigned_ip"] = c.HasLegacyConfigParsed ? c.AssignedIP.text() : "<nil>";
  j["subnet_mask"] = c.HasLegacyConfigParsed ? MaskText(c.SubnetMask) : "<nil>";
  if (c.Routes.empty()) {
    // No routes are written as null rather than an empty array.
    j["routes"] = nullptr;
  } else {
    auto routes = nlohmann::ordered_json::array();
    for (const auto& r : c.Routes) routes.push_back({{"IP", r.IP.text()}, {"Mask", rt::base64_encode(r.Mask)}});
    j["routes"] = routes;
  }
  j["outbound_sa"] = SaJson(c.OutboundSA);
  j["inbound_sa"] = SaJson(c.InboundSA);
  j["protocol_version"] = 1;
  // 0600 even over a file that was there before (even one of garbage).
  if (auto err = rt::write_file_atomic(
          session_path_, j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", 0600))
    LogPrintf("[!] Failed to save session cache: {}\n", err);
}

// A missing file is fine: the result of std::remove is ignored.
void Manager::DeleteSession() { std::remove(session_path_.c_str()); }

}  // namespace dptech::client
