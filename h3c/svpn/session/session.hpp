#pragma once
// The session supervisor: keeps one H3C session alive for as long as its context runs. It
// opens the first tunnel, installs the network configuration, runs the packet pump over the
// tunnel, re-dials (logging in again when the cookie is refused) when the tunnel drops,
// re-installs the configuration when the gateway hands out different parameters, and
// applies the updates the gateway pushes mid-session. HTTP, TLS, routes and devices reach it
// only as the functions in Deps.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/device/counters.hpp"
#include "pkg/device/packet_device.hpp"
#include "h3c/svpn/tunnel/params.hpp"
#include "h3c/svpn/tunnel/tunnel.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/log.hpp"

namespace h3c::svpn::session {

using Params = tunnel::Params;
using Tunnel = tunnel::Tunnel;

// Removes the network configuration installed by one apply.
using Teardown = std::function<void()>;

// A handshaken tunnel and the parameters it came with.
struct Dialed {
  std::unique_ptr<::h3c::svpn::tunnel::Tunnel> Tunnel;
  ::h3c::svpn::session::Params Params;
};

struct Deps {
  // The packet device; required, and it must outlive Run.
  device::PacketDevice* Device = nullptr;
  // Opens and handshakes a tunnel with the given session cookie.
  std::function<rt::Result<Dialed>(const rt::Context& ctx, const std::string& cookie)> Dial;
  // Optional: logs in again and returns the new cookie.
  std::function<rt::Result<std::string>(const rt::Context& ctx)> Login;
  // Optional: installs the network configuration. Absent means nothing to install.
  std::function<rt::Result<Teardown>(const rt::Context& ctx, const Params& params)> Apply;
  // Optional: the counters the session's pump counts into.
  std::shared_ptr<device::Counters> Counters;
};

inline constexpr int DefaultAttempts = 6;
inline constexpr rt::Duration DefaultDelay = std::chrono::seconds(5);

// Blocks until the session ends. A session ended by its context did not fail; otherwise the
// error says why the session could not be kept. attempts < 1 means 6, a delay that is not
// positive means 5 seconds.
rt::Result<> Run(const rt::Context& ctx, std::string cookie, rt::Duration delay, int attempts, rt::Logf logf,
                      const Deps& deps);

// Building blocks, exposed for tests.

// The update's fields that it actually carries, over a copy of base. Restrict flags stay
// those of base. An absent side gives the other.
std::optional<Params> MergeParams(const std::optional<Params>& base, const std::optional<Params>& update);
// Everything but the Restrict flags; addresses compare as addresses (mapped == 4-byte).
bool ParamsEqual(const std::optional<Params>& a, const std::optional<Params>& b);
bool EqualIPs(const std::vector<rt::IP>& a, const std::vector<rt::IP>& b);
// Waits d unless ctx ends first (then its error). d <= 0 returns at once.
rt::Error SleepCtx(const rt::Context& ctx, rt::Duration d);

}  // namespace h3c::svpn::session
