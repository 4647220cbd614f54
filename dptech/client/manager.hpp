#pragma once
// The connection manager: runs one DPTech connection from login to logout. It validates the
// configuration, drives the control client and the data tunnel through the connect sequence,
// retries the login, keeps the web session alive, notices when the gateway drops it, and
// keeps a session cache file so that a session an earlier run left behind is logged out
// before the next login.
//
// The connect task is not the manager's own: Connect accepts an attempt, and the session that
// owns the manager runs it with Run on its task, which also keeps the session alive and, on
// every way out, undoes what the attempt set up (tunnel, interface, routes, web session).
// State changes reach the owner as they happen, on that task and in order.
//
// Every step carries the generation it was started for; a connect, a disconnect and an
// expiry each start a new generation, and a step whose generation is no longer current
// changes nothing more: the attempt stops there and undoes what it made.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "dptech/sslvpn/config.hpp"
#include "dptech/sslvpn/client.hpp"
#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/tunnel.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace dptech::client {

using sslvpn::Config;
using sslvpn::DPTechClient;

inline constexpr auto KeepAliveInterval = std::chrono::seconds(30);
inline constexpr auto PlainRetryWait = std::chrono::seconds(20);
inline constexpr auto SharingFirstWait = std::chrono::seconds(10);
inline constexpr auto SharingMaxWait = std::chrono::seconds(60);
inline constexpr int LoginAttempts = 3;

// Empty texts and absent optionals keep the current value.
struct ConfigUpdate {
  std::string Hostname;
  std::string Port;
  std::string Account;
  std::optional<bool> ForceLegacy;
  std::optional<std::string> TunMode;
  std::optional<std::string> TunName;
  std::optional<bool> FullTunnel;
  std::optional<bool> Insecure;
};

// What the manager does to the gateway and to the host, replaceable so that tests can
// script a gateway, make the waits instant or act in the middle of a step. Requests take the
// attempt's context, which a disconnect ends; the logouts at the end take the owner's
// teardown context.
struct Deps {
  std::function<rt::Result<std::shared_ptr<DPTechClient>>(const Config& cfg, const std::string& password)> NewClient;
  std::function<rt::Error(const rt::Context&, DPTechClient&)> Login;
  std::function<rt::Error(const rt::Context&, DPTechClient&, const std::string& cookie)> LogoutSession;
  // The tunnel configuration: address, routes, SAs.
  std::function<rt::Error(const rt::Context&, DPTechClient&)> GetIPConfig;
  std::function<rt::Error(const rt::Context&, DPTechClient&)> KeepAlive;
  std::function<rt::Error(const rt::Context&, DPTechClient&)> Logout;
  std::function<rt::Result<std::unique_ptr<sslvpn::Tunnel>>(const rt::Context&, const DPTechClient&,
                                                            const std::string& tun_name)>
      StartTunnel;
  // TUN mode: the interface's address and routes, then the full-tunnel routes.
  std::function<rt::Result<sslvpn::Teardown>(const std::string& name, const rt::IP& addr,
                                              const std::array<uint8_t, 4>& mask, std::span<const rt::Prefix> routes)>
      ConfigureInterface;
  std::function<rt::Result<sslvpn::Teardown>(const std::string& name, const std::optional<rt::IP>& gateway)>
      ConfigureFullTunnel;
  // Waits d unless ctx ends first; false when it ended.
  std::function<bool(const rt::Context& ctx, rt::Duration d)> Wait;
  rt::Duration KeepAliveEvery = KeepAliveInterval;
  std::function<bool()> IsRoot;
};
// The real gateway, tunnel, clock and user id.
Deps SystemDeps();

class Manager {
 public:
  // Told each state the attempt reaches, on the task that runs it.
  using StateFn = std::function<void(const std::string& state)>;

  // config_path is the profile's INI file; the session cache lives next to it.
  explicit Manager(std::string config_path, Deps deps = SystemDeps());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Applies the update, writes the INI file and makes the result current.
  rt::Result<Config> UpdateConfig(const ConfigUpdate& u);
  Config CurrentConfig() const;

  // Accepts a connection attempt for Run; an error only for what it refuses at once
  // (missing host, port, account or password). Starts no task: the caller's thread returns
  // at once.
  rt::Error Connect(const Config& cfg, const std::string& password, const std::string& source);

  // The connect task of the attempt Connect accepted, on the caller's task: the connect
  // sequence, then the web keep-alive until ctx ends (the owner's Disconnect), the
  // DisconnectAsync, the gateway drops the session or a later Connect supersedes it. On
  // every way out the tunnel is closed with the network changes it made, and a web session
  // this attempt holds is logged out under `teardown`. Returns the attempt's failure (the
  // "error" state's message, "session timed out" after an expiry), none after a disconnect.
  // No exception leaves it: one becomes the failure "internal error: ...".
  rt::Error Run(const rt::Context& ctx, const rt::Context& teardown, const StateFn& on_state = {});

  // Returns at once: the attempt is superseded now, and the task that runs it closes the
  // tunnel and logs out on its way out. Ending the ctx given to Run does the same.
  void DisconnectAsync();

  // "disconnected", "connecting", "connected", "error" or "disconnecting".
  std::string State() const;
  // The current attempt's tunnel, once the connect sequence has published it.
  std::shared_ptr<sslvpn::Tunnel> CurrentTunnel() const;
  // "state", "error", and as far as known "connected_seconds", "assigned_ip",
  // "assigned_mask", "route_count", "network_mode", "tun_name" (numbers in decimal).
  std::map<std::string, std::string> StatusMap() const;
  // "session_expired" after a session time-out, empty otherwise.
  std::string ErrorCode() const;

  const std::string& SessionPath() const { return session_path_; }

 private:
  // What one run of the connect task holds; undone on its way out.
  struct Attempt {
    uint64_t Gen = 0;
    rt::Context Ctx = rt::Context::background();
    Config Cfg;
    std::string Password;
    std::shared_ptr<DPTechClient> Client;
    std::shared_ptr<sslvpn::Tunnel> Tunnel;
    bool LoggedIn = false;  // the gateway holds a web session for this attempt
  };
  // How the connect sequence ended.
  enum class Outcome { Superseded, Failed, Expired };

  Outcome Sequence(Attempt& a, const StateFn& on_state, rt::Error& err);
  Outcome KeepAlive(Attempt& a);
  // Login with the retry policy; the cancellation error when ctx ended during a wait.
  rt::Error LoginWithRetries(const rt::Context& ctx, DPTechClient& c);
  void LogoutStale(const rt::Context& ctx, DPTechClient& c);
  // What a logout's answer means for the session cache, and the line that says so: done, the
  // gateway had already let the session go, or failed ("{}" the error; the cache stays).
  struct LogoutLines {
    const char* Done;
    const char* Gone;
    const char* Failed;
  };
  void AfterLogout(const rt::Error& err, const LogoutLines& lines);
  // The failure procedure; false when the attempt was superseded before it (then it is a
  // disconnect's to clean up, and the failure is not reported).
  bool Fail(Attempt& a, const rt::Context& teardown, const rt::Error& err);
  bool Expire(Attempt& a);
  // A superseded attempt's way out: its tunnel closed, its web session logged out.
  void Clean(Attempt& a, const rt::Context& teardown);
  void WriteSession(const DPTechClient& c);
  void DeleteSession();
  // Runs fn under the lock when gen is current; false when superseded.
  bool IfCurrent(uint64_t gen, const std::function<void()>& fn = [] {});

  const std::string config_path_;
  const std::string session_path_;
  Deps deps_;

  mutable std::shared_mutex mu_;
  std::string state_ = "disconnected";
  std::string last_err_;
  std::string error_code_;
  Config config_;
  std::shared_ptr<DPTechClient> client_;
  std::shared_ptr<sslvpn::Tunnel> tunnel_;
  std::optional<rt::Clock::time_point> connected_at_;
  bool session_active_ = false;
  std::function<void()> cancel_;
  uint64_t generation_ = 0;
  // Accepted by Connect, not yet taken by Run.
  std::optional<Attempt> pending_;
  int running_ = 0;  // Runs under way
};

}  // namespace dptech::client
