#pragma once
// One H3C session from login to logout: the control plane, the tunnel, the supervisor,
// the network configuration and (in TUN mode) the TUN device, behind one Run call.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "h3c/svpn/control/control.hpp"
#include "pkg/device/counters.hpp"
#include "h3c/svpn/session/session.hpp"
#include "h3c/svpn/tunnel/params.hpp"
#include "pkg/gateway/address.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"

namespace h3c::client {

using Params = svpn::tunnel::Params;
using Device = device::PacketDevice;

struct Config {
  std::string Server;  // host[:port] or a URL; the tunnel dials that host and port (443 when none is written)
  std::string User;
  std::string Password;
  std::string MAC;
  std::string Language;  // "" means "CN"
  bool Insecure = false;
  rt::Duration Timeout{};  // <= 0 means 30 s
  std::string TunName;     // "" means no TUN device is opened
  int MTU = 0;             // < 0 becomes 0; 0 means 1400 for the TUN and its routes
  bool NoRoutes = false;
  bool NoKeepAlive = false;
  bool NoLogout = false;
  bool FullTunnel = false;
  int HandshakeVersion = 0;  // 0 means 1
  rt::Duration ReauthInterval{};  // <= 0 means 5 s
  int ReauthTimes = 0;            // the supervisor's attempt limit is this + 3
  rt::Logf Logf;
  std::function<void(const svpn::control::Session&)> OnSession;
  std::function<void(const Params&)> OnParams;
  // Optional: the traffic counters the session counts into.
  std::shared_ptr<device::Counters> Counters;
  // The logout at the end runs under it, with its own time limit, since the run's context
  // has ended by then; ending it abandons the logout.
  rt::Context Teardown = rt::Context::background();
  // Trust anchors in PEM instead of the system store, for the control plane and the tunnel
  // (gateways with a private CA, tests).
  std::string RootCAs;
};

class Client {
 public:
  static rt::Result<std::unique_ptr<Client>> New(Config cfg);

  rt::Result<svpn::control::Session> Login(const rt::Context& ctx);
  rt::Error Logout(const rt::Context& ctx);
  // dev == nullptr: open the TUN device named by TunName.
  rt::Result<> Run(const rt::Context& ctx, Device* dev);
  rt::Result<svpn::session::Dialed> Dial(const rt::Context& ctx, const std::string& cookie);

  const Config& GetConfig() const { return cfg_; }
  // What the session's pump counts into (Config's, or one of the client's own).
  const std::shared_ptr<device::Counters>& Counters() const { return cfg_.Counters; }
  // The gateway's IPv4 address for the bypass route, once Run has looked the gateway up.
  const std::optional<rt::IP>& GatewayIp() const { return gateway_ip_; }

 private:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {
    if (!cfg_.Counters) cfg_.Counters = std::make_shared<device::Counters>();
  }
  Config cfg_;
  std::unique_ptr<svpn::control::Client> ctrl_;
  gateway::Address gateway_;
  std::optional<rt::IP> gateway_ip_;
  std::mutex mu_;
  std::optional<svpn::control::Session> session_;
};

}  // namespace h3c::client
