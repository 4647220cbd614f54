#pragma once
// The VONE supervisor: logs in on the gateway's portal (asking for captchas through a
// callback), then keeps the framed tunnel up for as long as its context lives. After a
// failure it waits with a growing delay and dials again; when the gateway says the session
// is gone it logs in again; every third failure in a row it asks the portal to refresh the
// web session. Each tunnel either feeds the caller's packet device, or a TUN interface it
// opens and configures itself, or is only held open with keep-alives. At the end it logs out.
//
// The portal, the tunnel transport, the TUN device and the network configuration reach it
// only through Deps, so the whole behaviour can be driven by a scripted gateway.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/device/counters.hpp"
#include "pkg/device/packet_device.hpp"
#include "pkg/device/pump.hpp"
#include "pkg/gateway/address.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/tun/tun.hpp"
#include "vone/route/route.hpp"
#include "vone/tunnel/login_server.hpp"

namespace vone::client {

// Asks a person for the text in a captcha picture.
using CaptchaFunc = std::function<rt::Result<std::string>(std::span<const uint8_t> picture)>;

struct Credentials {
  std::string User;
  std::string Password;
  std::string Captcha;  // answer to the picture last fetched; empty: none yet
  std::string SecCode;  // body of the client security check; empty skips it
};

struct Config {
  std::string Server;  // URL or host[:port]; "https://" is put in front when it has no "://"; the tunnel's port is 443 when none is written
  std::string User;    // required unless SkipLogin
  std::string Password;
  std::string Captcha;  // answer for the first attempt; usually empty
  std::string SecCode;
  bool Insecure = false;
  rt::Duration Timeout{};  // web requests, dial, TLS and handshake; 30 s when not positive
  std::string SessionID;   // used without logging in (SkipLogin)
  std::string ClientIP;    // written into the tunnel login request; empty or unparsable: none
  std::string Variant;     // login request layout: "standard" or "alt"
  std::string TLSBackend;
  std::string HelperPath;
  bool SkipLogin = false;
  bool SkipConnect = false;  // leave out the CONNECT preamble
  std::string TunName;       // a TUN interface to create; empty: none
  int MTU = 0;               // 1300 when below 1
  bool FullTunnel = false;
  bool NoConfigure = false;  // create the TUN interface but configure nothing on it
  bool NoLogout = false;
  rt::Context Teardown = rt::Context::background();  // parent of the logout at the end
  rt::Duration KeepAlive{};  // 15 s when not positive
  rt::Logf Logf;
  std::function<void(const std::string& session_id)> OnSession;       // after each login done by Login
  // After each tunnel handshake; an error ends the session with it (what the session needs
  // from then on could not be made), where a tunnel's own failures are retried.
  std::function<rt::Error(const tunnel::LoginServerPacket&)> OnTunnel;
  CaptchaFunc OnCaptcha;
  // What the data phases count into; one is made when none is given.
  std::shared_ptr<device::Counters> Counters;
};

// What one tunnel dial needs.
struct TunnelConfig {
  gateway::Address Gateway;
  std::string ServerName;
  bool Insecure = false;
  std::string SessionID;
  int Variant = 0;  // 0 standard, 1 alt
  bool SkipConnect = false;
  std::string TLSBackend;
  std::string HelperPath;
  rt::Duration Timeout{};
  rt::Logf Logf;
  std::optional<rt::IP> ClientIP;
};

// The gateway's web portal as the supervisor uses it.
class WebClient {
 public:
  virtual ~WebClient() = default;
  // The session identifier on success. A captcha question and a refused password come back
  // as errors that CaptchaPicture and IsAuthError recognise.
  virtual rt::Result<std::string> Login(const rt::Context& ctx, const Credentials& creds) = 0;
  virtual rt::Error Logout(const rt::Context& ctx) = 0;
  virtual rt::Error Reopen(const rt::Context& ctx) = 0;
  // Forgets the cached picture, so the next login fetches a fresh one.
  virtual void ResetCaptcha() = 0;
  // The identifier the portal handed out last; empty when none.
  virtual std::string SessionID() const = 0;
  // The picture of a captcha question, when err is one (through any wrapping).
  virtual std::optional<std::vector<uint8_t>> CaptchaPicture(const rt::Error& err) const = 0;
  virtual bool IsAuthError(const rt::Error& err) const = 0;
  // Where the portal's name connects from now on (https::Client::PinAddress).
  virtual void PinAddress(std::string entry) = 0;
};

// One dialed tunnel connection. Close may come from any thread and ends every call.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual rt::Result<tunnel::LoginServerPacket> Handshake(const rt::Context& ctx) = 0;
  virtual rt::Error SendHandshakeComplete() = 0;
  // Until ctx ends or a write fails; mode 1 sends the long keep-alive.
  virtual rt::Error KeepAliveLoop(const rt::Context& ctx, int mode, rt::Duration interval) = 0;
  // The data phase: one run of the session's pump over this tunnel.
  virtual rt::Error Pump(const rt::Context& ctx, device::Pump& pump) = 0;
  // Reads one frame, whatever its type, and drops it.
  virtual rt::Error DiscardFrame() = 0;
  virtual void Close() = 0;
};

struct Deps {
  // Creates the portal client for the parsed Server (Insecure, Timeout, Logf of the config).
  std::function<rt::Result<std::unique_ptr<WebClient>>(const Config& cfg, const gateway::Address& gw)> NewWebClient;
  std::function<rt::Result<std::unique_ptr<Tunnel>>(const rt::Context& ctx, const TunnelConfig& cfg)> Dial;
  // Defaults: the family's TUN device and route::Apply.
  std::function<rt::Result<std::unique_ptr<::tun::Device>>(const std::string& name, int mtu)> OpenTun;
  std::function<rt::Result<route::Teardown>(const route::Config& cfg)> Apply;
  // Default: the steady clock; tests move time on their own.
  std::function<rt::TimePoint()> Now;
  // Looks the gateway's name up; default gateway::Resolve.
  std::function<rt::Result<>(const rt::Context& ctx, gateway::Address& a)> Resolve;
  // Waits d unless ctx ends first; default rt::sleep.
  std::function<bool(const rt::Context& ctx, rt::Duration d)> Sleep;
};

inline constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration DefaultKeepAlive = std::chrono::seconds(15);
inline constexpr int DefaultMTU = 1300;
inline constexpr int LoginAttempts = 5;
inline constexpr rt::Duration MaxDelay = std::chrono::seconds(32);
// A tunnel that lasted longer than this was healthy: the back-off starts again.
inline constexpr rt::Duration HealthySession = std::chrono::seconds(30);

class Client {
 public:
  static rt::Result<std::unique_ptr<Client>> New(Config cfg, Deps deps);

  // Logs in (with retries and captcha questions); the session identifier.
  rt::Result<std::string> Login(const rt::Context& ctx);
  // Logs in, keeps tunnels up until ctx ends, logs out. Returns the first login's failure,
  // else nothing. `dev` (may be null) is the caller's packet device, fed by every tunnel.
  rt::Error Run(const rt::Context& ctx, device::PacketDevice* dev);

  // What every data phase of this client counts into; safe from any thread.
  const std::shared_ptr<device::Counters>& Counters() const { return counters_; }
  // The gateway's IPv4 address for the bypass route: a literal's from New, a name's once
  // Run has looked it up.
  const std::optional<rt::IP>& GatewayIP() const { return gateway_ip_; }
  const gateway::Address& Gateway() const { return gateway_; }

 private:
  Client() = default;
  rt::Result<std::string> LoginSession(const rt::Context& ctx);
  rt::Error Relogin(const rt::Context& ctx);
  // Returns only when ctx ends (no error) or OnTunnel refused a tunnel (its error).
  rt::Error Supervise(const rt::Context& ctx, device::PacketDevice* dev);
  rt::Error Serve(const rt::Context& ctx, device::PacketDevice* dev);
  rt::Error ServeTun(const rt::Context& ctx, Tunnel& t, const tunnel::LoginServerPacket& pkt);
  rt::Error HoldOpen(const rt::Context& ctx, Tunnel& t);
  // One data phase on a pump of its own over `dev`, counted into the client's counters.
  rt::Error RunPump(const rt::Context& ctx, Tunnel& t, device::PacketDevice& dev);
  bool CanRelogin() const { return web_ != nullptr && have_creds_; }
  int Mtu() const { return cfg_.MTU < 1 ? DefaultMTU : cfg_.MTU; }
  std::string SessionID() const;

  Config cfg_;
  Deps deps_;
  std::unique_ptr<WebClient> web_;
  gateway::Address gateway_;
  std::optional<rt::IP> gateway_ip_;
  int variant_ = 0;
  Credentials creds_;
  bool have_creds_ = false;
  std::string session_;
  std::shared_ptr<device::Counters> counters_;
};

// "standard" (or empty) 0, "alt"/"alternate" 1, after trimming and lower-casing.
rt::Result<int> ParseVariant(const std::string& text);
// The addresses with an IPv4 form other than 0.0.0.0, in order, in 4-byte form.
std::vector<rt::IP> UsableIPs(std::span<const rt::IP> list);

}  // namespace vone::client
