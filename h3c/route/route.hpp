#pragma once
// TUN-mode network configuration: the interface's address, MTU and "up" state, routes into
// the tunnel (or a full tunnel), bypass routes that keep the gateway and excluded networks on
// the previous path, and the remote DNS servers and routing domains. Everything goes through
// `ip` and the resolver tools (netcfg's set-up under this family's policy), and Apply hands
// back a teardown that undoes exactly what it installed.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h3c/params/params.hpp"
#include "pkg/netcfg/setup.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"

namespace h3c::route {

// The gateway's parameters as they came (IP is the session address: IPv4, 4-byte or mapped
// form; Gateway, WINS, IPv6Gateway and IPv6ExcludeRoutes are carried), and what this host
// adds to them.
struct Config : Params {
  std::string Interface;            // the TUN device's name; required
  int MTU = 0;                      // 0 or less leaves the MTU alone
  bool FullTunnel = false;          // also route everything else into the tunnel
  std::optional<rt::IP> GatewayIP;  // the VPN gateway's own address
  rt::Logf Logf;                    // reports gateway texts that were refused
};

// Takes no arguments, returns nothing; safe to call more than once.
using Teardown = netcfg::Teardown;

// Addresses and tunnel routes that cannot go in fail the set-up; a bypass route only lessens
// harm, so its failure is ignored. Name servers go to resolvectl, or else to resolvconf as
// a record named after the interface.
inline const netcfg::Policy Policy{
    .RouteFailureFatal = true,
    .BypassFailureFatal = false,
    .Resolvers = {netcfg::Resolver::Resolvectl, netcfg::Resolver::Resolvconf},
    .ResolvconfRecordSuffix = ".inode",
};

// Installs the configuration. On failure whatever was installed is removed again first.
rt::Result<Teardown> Apply(const Config& cfg);

// Trimmed, without empty entries and repeats (first occurrence keeps its place); with the
// full-tunnel flag "0.0.0.0/1" and "128.0.0.0/1" are appended unless already present.
std::vector<std::string> DedupCidRs(const std::vector<std::string>& list, bool full_tunnel);

// The DNS step of Apply: resolvectl, or resolvconf as the second choice. Returns an undo
// entry (empty when there is nothing to undo).
Teardown SetDns(const Config& cfg);
// The IPv4 DNS servers in order, then the IPv6 ones (only well-formed addresses).
std::vector<std::string> DnsServers(const Config& cfg);
// "~domain" for every usable entry (trimmed, one leading dot removed).
std::vector<std::string> RoutingDomains(const std::vector<std::string>& list, const rt::Logf& logf = {});

}  // namespace h3c::route
