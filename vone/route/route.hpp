#pragma once
// TUN-mode network configuration for a VONE tunnel session: the interface's address (from
// the address and netmask the gateway assigned), MTU and "up" state, a host route that keeps
// the gateway itself on the previous path, one route into the tunnel per access rule (or a
// full tunnel), and the name servers. Apply runs netcfg's set-up under this family's policy
// and hands back a teardown that undoes exactly what it installed.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/netcfg/setup.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"
#include "vone/tunnel/login_server.hpp"

namespace vone::route {

// A destination network as the gateway's access rules give it: an address and its mask.
using Route = tunnel::Route;

struct Config {
  std::string Interface;            // the TUN device's name; required
  std::optional<rt::IP> LocalIP;    // assigned by the gateway; must be IPv4
  std::optional<rt::IP> Netmask;    // its netmask, as the gateway sends it
  int MTU = 0;                      // 0 or less leaves the MTU alone
  std::vector<rt::IP> DNS;          // name servers
  std::vector<rt::IP> WINS;         // carried, not used
  std::vector<Route> Routes;        // routed into the tunnel
  bool FullTunnel = false;          // also route everything else into the tunnel
  std::optional<rt::IP> GatewayIP;  // the gateway's own address
  rt::Logf Logf;                    // reports gateway routes that were left out
};

// Takes no arguments, returns nothing; safe to call more than once.
using Teardown = netcfg::Teardown;

// Addresses and tunnel routes that cannot go in fail the set-up; the gateway's bypass route
// only lessens harm, so its failure is ignored. Name servers go to resolvectl only: no
// routing domains, no other resolver.
inline const netcfg::Policy Policy{
    .RouteFailureFatal = true,
    .BypassFailureFatal = false,
    .Resolvers = {netcfg::Resolver::Resolvectl},
    .ResolvconfRecordSuffix = "",
};

// Installs the configuration. Input errors come before any change; on a later failure what
// was installed is removed again first.
rt::Result<Teardown> Apply(const Config& cfg);

// The prefix length of a contiguous IPv4 mask (4-byte or IPv4-mapped); 0 for anything else,
// including 0.0.0.0.
int PrefixFor(const std::optional<rt::IP>& mask);
// "network/len" of an IPv4 address and mask (0.0.0.0/0 for a zero mask); "" unless both
// are IPv4 and the mask is contiguous.
std::string Cidr(const rt::IP& addr, const rt::IP& mask);
// The routes to install in order: the gateway's (as networks), then the two halves of the
// address space with FullTunnel; each network once. Entries without a route text are
// logged and left out.
std::vector<Route> RouteSet(const Config& cfg);
// The usable name servers: the IPv4 ones, dotted, in order.
std::vector<std::string> DnsServers(const Config& cfg);
// Hands them to resolvectl when it is there; its failure is ignored.
void SetDns(const Config& cfg);

}  // namespace vone::route
