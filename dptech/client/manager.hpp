#pragma once
// The connection manager: runs one DPTech connection from login to logout. It validates the
// configuration, drives the control client and the data tunnel through the connect sequence
// on a task of its own, retries the login, keeps the web session alive, notices when the
// gateway drops it, and keeps a session cache file so that a session an earlier run left
// behind is logged out before the next login. Callers learn its progress only by polling
// State() and StatusMap(); a caller's thread never waits on the network here.
//
// Every task carries the generation it was started for; a connect, a disconnect and an
// expiry each start a new generation, and a task whose generation is no longer current
// changes nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "dptech/sslvpn/config.hpp"
#include "dptech/sslvpn/client.hpp"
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
// script a gateway and make the waits instant. Requests take a context that no disconnect
// ends: they finish within their own time-out.
struct Deps {
  std::function<rt::Result<std::shared_ptr<DPTechClient>>(const Config& cfg, const std::string& password)> NewClient;
  std::function<rt::Error(const rt::Context&, DPTechClient&)> Login;
  std::function<rt::Error(const rt::Context&, DPTechClient&, const std::string& cookie)> LogoutSession;
  // The tunnel configuration: address, routes, SAs.
  std::function<rt::Error(const rt::Context&, DPTechClient&)> GetIPConfig;
  std::function<rt::Error(const rt::Context&, DPTechClient&)> KeepAlive;
  std::function<rt::Error(const rt::Context&, DPTechClient&)> Logout;
  std::function<rt::Result<std::unique_ptr<sslvpn::Tunnel>>(const DPTechClient&, const std::string& tun_name)>
      StartTunnel;
  // Waits d unless ctx ends first; false when it ended.
  std::function<bool(const rt::Context& ctx, rt::Duration d)> Wait;
  rt::Duration KeepAliveEvery = KeepAliveInterval;
  std::function<bool()> IsRoot;
};
// The real gateway, tunnel, clock and user id.
Deps SystemDeps();

class Manager {
 public:
  // config_path is the profile's INI file; the session cache lives next to it.
  explicit Manager(std::string config_path, Deps deps = SystemDeps());
  // Ends the current attempt and waits for the manager's tasks (a request in flight ends
  // within its time-out).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Applies the update, writes the INI file and makes the result current.
  rt::Result<Config> UpdateConfig(const ConfigUpdate& u);
  Config CurrentConfig() const;

  // Starts a connection attempt on a task of its own; an error only for what it refuses at
  // once (missing host, port, account or password).
  rt::Error Connect(const Config& cfg, const std::string& password, const std::string& source);
  // Returns at once; the logout and the clean-up run on a task of their own.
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
  void Spawn(std::function<void()> fn);
  void ConnectTask(uint64_t gen, const rt::Context& ctx, const Config& cfg, const std::string& password);
  // Login with the retry policy; the cancellation error when ctx ended during a wait.
  rt::Error LoginWithRetries(const rt::Context& ctx, DPTechClient& c);
  void LogoutStale(DPTechClient& c);
  void Fail(uint64_t gen, const std::shared_ptr<DPTechClient>& c, bool session_active, const rt::Error& err);
  void KeepAliveTask(uint64_t gen, const rt::Context& ctx, std::shared_ptr<DPTechClient> c);
  void Expire(uint64_t gen);
  void WriteSession(const DPTechClient& c);
  void DeleteSession();
  // Runs fn under the lock when gen is current; false when superseded.
  bool IfCurrent(uint64_t gen, const std::function<void()>& fn);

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

  std::mutex tasks_mu_;
  std::list<std::jthread> tasks_;
  bool closing_ = false;
};

}  // namespace dptech::client
