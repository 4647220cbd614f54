#include "dptech/client/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/store/file.hpp"

namespace dptech::client {

namespace {

using sslvpn::LogPrintf;

// Requests are not cut short by a disconnect; they end within their own time-out.
const rt::Context& RequestContext() {
  static const rt::Context Background = rt::Context::background();
  return Background;
}

std::string MaskText(const std::array<uint8_t, 4>& m) { return rt::IP::v4(m).text(); }

nlohmann::ordered_json SaJson(const sslvpn::SAEntry& sa) {
  nlohmann::ordered_json j;
  j["SPI"] = sa.SPI;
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

bool IsSharingLimit(const rt::Error& err) {
  const std::string& m = err.message();
  return m.find("达到上限") != std::string::npos || m.find("公用") != std::string::npos;
}

}  // namespace

Deps SystemDeps() {
  Deps d;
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
    if (auto err = c.GetIPConfig(ctx)) return err;
    LogPrintf("[+] Querying routing resources...\n");
    if (auto err = c.GetRoutes(ctx)) return err;
    LogPrintf("[+] Exchanging SA security association keys...\n");
    return c.GetSA(ctx);
  };
  d.KeepAlive = [](const rt::Context& ctx, DPTechClient& c) { return c.KeepAlive(ctx); };
  d.Logout = [](const rt::Context& ctx, DPTechClient& c) { return c.Logout(ctx); };
  d.StartTunnel = [](const DPTechClient& c, const std::string& name) {
    return sslvpn::Tunnel::Start(c.BaseURL, c.CookieVal, name, c.OutboundSA.LocalPort);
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
  if (!deps_.Wait) deps_.Wait = sys.Wait;
  if (!deps_.IsRoot) deps_.IsRoot = sys.IsRoot;
}

Manager::~Manager() {
  std::function<void()> cancel;
  std::shared_ptr<sslvpn::Tunnel> tunnel;
  {
    std::unique_lock lk(mu_);
    ++generation_;
    cancel = std::move(cancel_);
    tunnel = std::move(tunnel_);
  }
  if (cancel) cancel();
  if (tunnel) tunnel->Close();
  std::list<std::jthread> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    closing_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void Manager::Spawn(std::function<void()> fn) {
  std::lock_guard lk(tasks_mu_);
  if (closing_) return;
  // Finished tasks are joined here so that the list stays short over many connects.
  tasks_.remove_if([](std::jthread& t) { return !t.joinable(); });
  tasks_.emplace_back(std::move(fn));
}

rt::Result<Config> Manager::UpdateConfig(const ConfigUpdate& u) {
  Config next = CurrentConfig();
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
  next.Password.clear();
  if (auto err = sslvpn::WriteConfig(config_path_, next, false)) return rt::fail(rt::wrap(err, "failed to write config"));
  std::unique_lock lk(mu_);
  config_ = next;
  return next;
}

Config Manager::CurrentConfig() const {
  std::shared_lock lk(mu_);
  return config_;
}

rt::Error Manager::Connect(const Config& in, const std::string& password, const std::string& source) {
  Config cfg = in;
  cfg.Hostname = rt::trim(cfg.Hostname);
  cfg.Port = rt::trim(cfg.Port);
  cfg.Account = rt::trim(cfg.Account);
  if (cfg.Hostname.empty() || cfg.Port.empty() || cfg.Account.empty())
    return rt::Error("hostname, port and account are required");
  if (password.empty()) return rt::Error("password is required (none stored in the INI file or OS keyring)");

  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::function<void()> old_cancel;
  uint64_t gen = 0;
  {
    std::unique_lock lk(mu_);
    gen = ++generation_;
    old_cancel = std::exchange(cancel_, cancel);
    state_ = "connecting";
    last_err_.clear();
    error_code_.clear();
    connected_at_.reset();
    session_active_ = false;
    config_ = cfg;
    client_.reset();
    tunnel_.reset();
  }
  if (old_cancel) old_cancel();
  LogPrintf("[+] Password source: {}\n", source);
  LogPrintf("[+] Connecting to {}:{} as {}...\n", cfg.Hostname, cfg.Port, cfg.Account);
  Spawn([this, gen, ctx, cfg, password] {
    try {
      ConnectTask(gen, ctx, cfg, password);
    } catch (const std::exception& e) {
      Fail(gen, nullptr, false, rt::errorf("internal error: {}", e.what()));
    }
  });
  return {};
}

bool Manager::IfCurrent(uint64_t gen, const std::function<void()>& fn) {
  std::unique_lock lk(mu_);
  if (gen != generation_) return false;
  fn();
  return true;
}

void Manager::ConnectTask(uint64_t gen, const rt::Context& ctx, const Config& cfg, const std::string& password) {
  auto made = deps_.NewClient(cfg, password);
  if (!made) return Fail(gen, nullptr, false, made.error());
  std::shared_ptr<DPTechClient> c = *made;
  c->ForceLegacy = cfg.ForceLegacy;
  if (c->ForceLegacy) c->ProtocolVersion = 1;
  if (!IfCurrent(gen, [&] { client_ = c; })) return;

  auto choice = sslvpn::ResolveTun(cfg.TunMode, cfg.TunName, cfg.FullTunnel);
  if (!choice.TunName.empty() && !deps_.IsRoot())
    return Fail(gen, c, false, rt::Error("TUN mode requires root on Linux; run with sudo or choose user-space mode"));

  LogoutStale(*c);

  if (auto err = LoginWithRetries(ctx, *c)) {
    if (ctx.done()) return;
    return Fail(gen, c, false, err);
  }
  LogPrintf("[+] Session established (Dptech_SSLID cookie received).\n");
  bool current = IfCurrent(gen, [&] { session_active_ = true; });
  // A login that completes after a disconnect stays on the gateway: the cache lets the
  // next connect log it out.
  WriteSession(*c);
  if (!current) return;

  if (choice.TunName.empty())
    LogPrintf("[+] Initializing data tunnel in user-space only...\n");
  else
    LogPrintf("[+] Initializing data tunnel on interface {}...\n", choice.TunName);
  auto started = deps_.StartTunnel(*c, choice.TunName);
  if (!started) return Fail(gen, c, true, rt::wrap(started.error(), "tunnel initialization failed"));
  std::shared_ptr<sslvpn::Tunnel> tunnel = std::move(*started);
  tunnel->SetFullTunnel(choice.FullTunnel);
  if (!IfCurrent(gen, [&] {
        client_ = c;
        tunnel_ = tunnel;
      })) {
    tunnel->Close();
    return;
  }

  LogPrintf("[+] Querying virtual IP resources...\n");
  if (auto err = deps_.GetIPConfig(RequestContext(), *c)) {
    return Fail(gen, c, true, rt::wrap(err, "failed to get IP config"));
  }
  std::string ip = c->AssignedIP.text();
  std::string mask = MaskText(c->SubnetMask);
  LogPrintf("[+] Assigned Virtual IP: {} (Mask: {})\n", ip, mask);
  LogPrintf("[+] Received {} target subnets from gateway.\n", c->Routes.size());
  WriteSession(*c);
  LogPrintf("[+] Cryptographic keys negotiated successfully!\n");
  LogPrintf("    Outbound SPI: 0x{:08x} (Port: Local={}, Remote={})\n", c->OutboundSA.SPI, c->OutboundSA.LocalPort,
            c->OutboundSA.RemotePort);
  LogPrintf("    Inbound SPI:  0x{:08x} (Port: Local={}, Remote={})\n", c->InboundSA.SPI, c->InboundSA.LocalPort,
            c->InboundSA.RemotePort);

  if (!choice.TunName.empty()) {
    LogPrintf("[+] Configuring kernel routing and interface...\n");
    auto routes = RoutePrefixes(*c);
    auto td = sslvpn::ConfigureInterface(choice.TunName, c->AssignedIP, c->SubnetMask, routes, sslvpn::LogSink());
    if (!td) return Fail(gen, c, true, rt::wrap(td.error(), "interface configuration failed"));
    tunnel->AddTeardown(*td);
    if (choice.FullTunnel) {
      auto full = sslvpn::ConfigureFullTunnel(choice.TunName, sslvpn::ParseGatewayIP(c->BaseURL));
      if (!full) {
        LogPrintf("[!] Full-tunnel setup failed ({}); continuing with split-tunnel routes.\n", full.error());
      } else {
        tunnel->AddTeardown(*full);
        LogPrintf("[+] Full-tunnel default route installed (gateway pinned to the physical route).\n");
      }
    }
    LogPrintf("[+] Interface configured. Routing traffic through the tunnel!\n");
  } else {
    LogPrintf("[+] Running completely in user-space (No TUN interface).\n");
  }

  if (auto err = tunnel->RunLoops(c->OutboundSA, c->InboundSA))
    return Fail(gen, c, true, rt::wrap(err, "tunnel initialization failed"));
  LogPrintf("[+] VPN tunnel active and processing packets!\n");

  if (!IfCurrent(gen, [] {})) return;
  // The web client keeps its library for the whole session (H3C and VONE let theirs go once
  // logged in: they are done with the web). Letting it go between keep-alives saved some 4 MB
  // resident, nearly all of it library pages shared with other programs (0.5 MB its own), but
  // cost each keep-alive a load, a TLS setup from scratch and an unload: about 57 ms of CPU,
  // against under 1 ms on a kept connection and about 30 ms on a new one.
  Spawn([this, gen, ctx, c] { KeepAliveTask(gen, ctx, c); });
  IfCurrent(gen, [&] {
    state_ = "connected";
    connected_at_ = rt::Clock::now();
    last_err_.clear();
    error_code_.clear();
  });
}

void Manager::LogoutStale(DPTechClient& c) {
  auto data = store::detail::ReadFile(session_path_);
  if (data.Missing || data.Err) return;
  std::string cookie;
  auto j = nlohmann::json::parse(data.Data, nullptr, false);
  if (!j.is_discarded()) {
    if (j.is_object() && j.contains("cookie_val") && j["cookie_val"].is_string()) cookie = j["cookie_val"];
  } else {
    cookie = rt::trim(data.Data);
  }
  if (cookie.empty()) return;
  LogPrintf("[+] Found a session left over from the previous run; logging it out first...\n");
  auto err = deps_.LogoutSession(RequestContext(), c, cookie);
  if (!err) {
    LogPrintf("[+] Stale session logged out successfully.\n");
    DeleteSession();
  } else if (rt::is(err, sslvpn::ErrSessionExpired)) {
    LogPrintf("[+] Stale session already invalid on the gateway; clearing cached session.\n");
    DeleteSession();
  } else {
    LogPrintf("[!] Stale session logout failed: {} (will retry on next connect)\n", err);
  }
}

rt::Error Manager::LoginWithRetries(const rt::Context& ctx, DPTechClient& c) {
  int attempt = 1;
  rt::Duration sharing_wait = SharingFirstWait;
  for (;;) {
    LogPrintf("[+] Authenticating with gateway...\n");
    auto err = deps_.Login(RequestContext(), c);
    if (!err) return {};
    if (IsSharingLimit(err)) {
      LogPrintf("[!] Sharing limit reached. Retrying login in {}...\n", rt::duration_text(sharing_wait));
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

void Manager::Fail(uint64_t gen, const std::shared_ptr<DPTechClient>& c, bool session_active, const rt::Error& err) {
  std::shared_ptr<sslvpn::Tunnel> tunnel;
  bool current = IfCurrent(gen, [&] {
    state_ = "error";
    last_err_ = err.message();
    error_code_.clear();
    client_.reset();
    tunnel = std::move(tunnel_);
    connected_at_.reset();
    session_active_ = false;
  });
  if (!current) return;
  if (tunnel) tunnel->Close();
  if (c && session_active) {
    if (auto lerr = deps_.Logout(RequestContext(), *c)) LogPrintf("[!] Logout after failed connect returned: {}\n", lerr);
    DeleteSession();
  }
  LogPrintf("[!] Connection failed: {}\n", err);
}

void Manager::KeepAliveTask(uint64_t gen, const rt::Context& ctx, std::shared_ptr<DPTechClient> c) {
  while (deps_.Wait(ctx, deps_.KeepAliveEvery)) {
    auto err = deps_.KeepAlive(RequestContext(), *c);
    if (!err) continue;
    if (rt::is(err, sslvpn::ErrSessionExpired)) return Expire(gen);
    if (ctx.done()) return;
    LogPrintf("[!] Keep-alive failed: {}\n", err);
  }
}

void Manager::Expire(uint64_t gen) {
  std::shared_ptr<sslvpn::Tunnel> tunnel;
  std::function<void()> cancel;
  bool current = IfCurrent(gen, [&] {
    ++generation_;
    tunnel = std::move(tunnel_);
    cancel = std::move(cancel_);
    client_.reset();
    state_ = "error";
    last_err_ = "session timed out";
    error_code_ = "session_expired";
    connected_at_.reset();
    session_active_ = false;
  });
  if (!current) return;
  if (cancel) cancel();
  if (tunnel) tunnel->Close();
  DeleteSession();
  LogPrintf("[!] Session timed out on the gateway. Please connect again.\n");
}

void Manager::DisconnectAsync() {
  std::shared_ptr<DPTechClient> c;
  std::shared_ptr<sslvpn::Tunnel> tunnel;
  std::function<void()> cancel;
  bool active = false;
  {
    std::unique_lock lk(mu_);
    c = std::move(client_);
    tunnel = std::move(tunnel_);
    cancel = std::move(cancel_);
    active = std::exchange(session_active_, false);
    ++generation_;
    bool live = state_ == "connecting" || state_ == "connected" || state_ == "error";
    state_ = live ? "disconnecting" : "disconnected";
    last_err_.clear();
    error_code_.clear();
    connected_at_.reset();
  }
  // The waits end now, not when the clean-up task gets to them.
  if (cancel) cancel();
  Spawn([this, c, tunnel, active] {
    if (tunnel) tunnel->Close();
    if (c && active) {
      LogPrintf("[+] Cleaning up session...\n");
      auto err = deps_.Logout(RequestContext(), *c);
      if (!err) {
        LogPrintf("[+] Session logged out successfully.\n");
        DeleteSession();
      } else if (rt::is(err, sslvpn::ErrSessionExpired)) {
        LogPrintf("[+] Session already invalid on the gateway; clearing cached session.\n");
        DeleteSession();
      } else {
        LogPrintf("[!] Logout failed: {} (keeping cached session for retry)\n", err);
      }
    }
    std::unique_lock lk(mu_);
    if (state_ == "disconnecting") state_ = "disconnected";
  });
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
  if (connected_at_)
    m["connected_seconds"] =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::now() - *connected_at_).count());
  if (state_ == "connected" && client_) {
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
  nlohmann::ordered_json j;
  j["base_url"] = c.BaseURL;
  j["cookie_val"] = c.CookieVal;
  j["assigned_ip"] = c.HasLegacyConfigParsed ? c.AssignedIP.text() : "<nil>";
  j["subnet_mask"] = c.HasLegacyConfigParsed ? MaskText(c.SubnetMask) : "<nil>";
  if (c.Routes.empty()) {
    j["routes"] = nullptr;
  } else {
    auto routes = nlohmann::ordered_json::array();
    for (const auto& r : c.Routes) routes.push_back({{"IP", r.IP.text()}, {"Mask", rt::base64_encode(r.Mask)}});
    j["routes"] = routes;
  }
  j["outbound_sa"] = SaJson(c.OutboundSA);
  j["inbound_sa"] = SaJson(c.InboundSA);
  j["protocol_version"] = 1;
  if (auto err = store::detail::WriteFileAtomic(session_path_, j.dump(2) + "\n")) {
    LogPrintf("[!] Failed to save session cache: {}\n", err);
    return;
  }
  // A file that was there before (even one of garbage) keeps its mode otherwise.
  ::chmod(session_path_.c_str(), 0600);
}

void Manager::DeleteSession() { std::remove(session_path_.c_str()); }

}  // namespace dptech::client
