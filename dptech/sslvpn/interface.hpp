#pragma once
// TUN-mode network configuration of the data tunnel: the interface's address, MTU and
// routes, and the full-tunnel routes that capture all IPv4 traffic while a /32 keeps the
// gateway itself on the physical path. Every step is netcfg's set-up step under this
// family's policy and error texts, and hands back a teardown that removes exactly what it
// added, so the routing tables are as they were once the tunnel is gone.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dptech/sslvpn/config.hpp"
#include "pkg/netcfg/setup.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"

namespace dptech::sslvpn {

inline constexpr int TunnelMTU = 1400;
inline constexpr const char* DefaultTunName = "corvexalith-vpn";

// Undoes one configuration step; safe to call more than once.
using Teardown = netcfg::Teardown;

// The network mode a configuration asks for: a TUN interface name (empty for userspace
// mode) and whether the full-tunnel routes go in (never in userspace mode).
struct TunChoice {
  std::string TunName;
  bool FullTunnel = false;
};
TunChoice ResolveTun(std::string_view mode, std::string_view tun_name, bool full_tunnel);

// Leading one bits of a netmask; 0 when the mask is not contiguous.
int PrefixLength(const std::array<uint8_t, 4>& mask);


// Split routes that the kernel refuses are only logged; the full-tunnel routes are all or
// nothing (their failure falls back to split routes), and so is the gateway's pin, which
// is what keeps the tunnel's own datagrams out of the tunnel. No name servers are set.
inline const netcfg::Policy SplitPolicy{.RouteFailureFatal = false, .BypassFailureFatal = true, .Resolvers = {},
                                        .ResolvconfRecordSuffix = ""};
inline const netcfg::Policy FullTunnelPolicy{.RouteFailureFatal = true, .BypassFailureFatal = true, .Resolvers = {},
                                             .ResolvconfRecordSuffix = ""};

// Address, MTU 1400, link up, then one route per entry (a failed route is only logged). An
// address already there counts as assigned, and stays when the teardown runs.
// Failure: "failed to assign IP to TUN interface: ...", "failed to set MTU: ...",
// "failed to bring TUN interface up: ..."; nothing stays behind then.
rt::Result<Teardown> ConfigureInterface(const std::string& name, const rt::IP& addr,
                                        const std::array<uint8_t, 4>& mask, std::span<const rt::Prefix> routes,
                                        const rt::Logf& logf = {});

// The gateway bypass route (on the path the kernel takes to the gateway now) and the two /1
// routes into the tunnel. Failures start with "full tunnel: " or name the failing route;
// nothing stays behind then.
rt::Result<Teardown> ConfigureFullTunnel(const std::string& name, const std::optional<rt::IP>& gateway);

}  // namespace dptech::sslvpn
