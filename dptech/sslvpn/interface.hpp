#pragma once
// TUN-mode network configuration of the data tunnel: the interface's address, MTU and
// routes, and the full-tunnel routes that capture all IPv4 traffic while a /32 keeps the
// gateway itself on the physical path. Every step goes through `ip` (netcfg's command
// functions) and hands back a teardown that removes exactly what it added, so the routing
// tables are as they were once the tunnel is gone.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dptech/sslvpn/config.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"

namespace dptech::sslvpn {

inline constexpr int TunnelMTU = 1400;
inline constexpr const char* DefaultTunName = "corvexalith-vpn";

// Undoes one configuration step; safe to call more than once.
using Teardown = std::function<void()>;

// The network mode a configuration asks for: a TUN interface name (empty for userspace
// mode) and whether the full-tunnel routes go in (never in userspace mode).
struct TunChoice {
  std::string TunName;
  bool FullTunnel = false;
};
TunChoice ResolveTun(std::string_view mode, std::string_view tun_name, bool full_tunnel);

// Leading one bits of a netmask; 0 when the mask is not contiguous.
int PrefixLength(const std::array<uint8_t, 4>& mask);

// The gateway's address when the base URL names it by an IP literal; none for a host name.
std::optional<rt::IP> ParseGatewayIP(std::string_view base_url);

// The kernel's IPv4 default route as /proc/net/route lists it.
struct DefaultRoute {
  std::string Interface;
  std::optional<rt::IP> Gateway;  // none when the gateway field is not 8 hex digits
};
// Parses the table's text (header line first). Failure: "no default route found in
// /proc/net/route".
rt::Result<DefaultRoute> ParseDefaultRoute(std::string_view table);

// Address, MTU 1400, link up, then one route per entry (a failed route is only logged).
// Failure: "failed to assign IP to TUN interface: ...", "failed to set MTU: ...",
// "failed to bring TUN interface up: ..."; nothing stays behind then.
rt::Result<Teardown> ConfigureInterface(const std::string& name, const rt::IP& addr,
                                        const std::array<uint8_t, 4>& mask, std::span<const rt::Prefix> routes,
                                        const rt::Logf& logf = {});

// The gateway bypass route and the two /1 routes into the tunnel. `route_table` is the path
// of the kernel's route table (the calling thread's namespace by default). Failures start
// with "full tunnel: " or name the failing route; nothing stays behind then.
inline constexpr const char* RouteTablePath = "/proc/thread-self/net/route";
rt::Result<Teardown> ConfigureFullTunnel(const std::string& name, const std::optional<rt::IP>& gateway,
                                         const std::string& route_table = RouteTablePath);

}  // namespace dptech::sslvpn
