#pragma once
// The TUN set-up every family runs in TUN mode: the interface's addresses, MTU and "up"
// state, the bypass routes that keep the gateway (and excluded networks) on the path they
// had, the routes into the tunnel, and the name servers. Each step hands back the undo of
// exactly what it changed; Apply runs the steps in that order under a family's Policy and
// returns one teardown for all of them. A family's own route code only checks its inputs,
// turns the gateway's texts into the Config below and picks its Policy.
//
// One rule holds for every family: an address or route that is already there was not put
// there by us, so its add counts as done and the teardown leaves it in place. That way a
// teardown always leaves the tables as they were before the set-up.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace netcfg {

// Takes no arguments, returns nothing; safe to call more than once (the second time its
// commands fail and are ignored). An empty one has nothing to undo.
using Teardown = std::function<void()>;

// The programs that can take an interface's name servers.
enum class Resolver {
  Resolvectl,  // servers and routing domains, both tied to the interface (no undo needed)
  Resolvconf,  // servers only, as a record that the teardown deletes
};

// The most tunnel routes (and, apart, bypass routes) one set-up installs; more fail it with
// an error that says so, before any command runs.
inline constexpr size_t MaxRoutes = 4096;

// Where the families differ.
struct Policy {
  // A tunnel route the kernel refuses: true undoes the set-up and returns the error; false
  // leaves the route out (RouteLog::Skipped hears of it) and goes on.
  bool RouteFailureFatal = true;
  // A bypass route the kernel refuses: true as above; false ignores it, as the route only
  // lessens harm.
  bool BypassFailureFatal = false;
  // The resolver programs allowed, by preference: the first on the search path is used. No
  // entry leaves the name servers alone.
  std::vector<Resolver> Resolvers;
  // resolvconf's record is the interface's name followed by this.
  std::string ResolvconfRecordSuffix;
};

// Hears about each tunnel route: before it is added, and when a non-fatal failure left it out.
struct RouteLog {
  std::function<void(const std::string& route)> Adding;
  std::function<void(const std::string& route, const rt::Error& err)> Skipped;
};

// What Apply installs. Texts that came from the gateway must have been checked already
// (validate.cpp); the steps refuse any route text that is not a prefix all the same.
struct Config {
  std::string Interface;              // required
  std::optional<rt::Prefix> Address;  // IPv4 address and prefix length
  std::optional<rt::Prefix> Address6;
  int MTU = 0;                        // 0 or less leaves the MTU alone
  std::optional<rt::IP> GatewayIP;    // an IPv4 one gets a /32 bypass route
  std::vector<std::string> ExcludeRoutes;  // bypass routes on the gateway's previous path
  std::vector<std::string> Routes;         // IPv4 or IPv6 prefixes into the tunnel, in order
  std::vector<std::string> DnsServers;
  std::vector<std::string> DnsDomains;  // as resolvectl takes them ("~corp.example")
};

// Address, IPv6 address, MTU, up, bypass routes, tunnel routes, DNS. A failure undoes what
// went in before it and is returned as the command reported it.
rt::Result<Teardown> Apply(const Config& cfg, const Policy& policy);

// The steps, for a family that runs them in an order or with error texts of its own.
// ip [-6] addr add; one already there counts as done and gets no undo.
rt::Result<Teardown> AddAddress(const std::string& dev, const rt::Prefix& addr);
// ip link set dev D mtu N / ip link set dev D up: nothing to undo (both belong to the
// interface, which goes away with the device).
rt::Error SetMtu(const std::string& dev, int mtu);
rt::Error BringUp(const std::string& dev);
// /32 to an IPv4 gateway, then each exclude, on the path the kernel takes to the gateway
// now (asked only when there is a route to add; without a gateway, no via and no dev).
rt::Result<Teardown> AddBypassRoutes(const std::optional<rt::IP>& gateway, const std::vector<std::string>& excludes,
                                     const Policy& policy);
// ip [-6] route add R dev D for each route in order.
rt::Result<Teardown> AddRoutes(const std::string& dev, const std::vector<std::string>& routes, const Policy& policy,
                               const RouteLog& log = {});
// Hands servers and domains to the first allowed resolver on the search path. Never fails:
// the tunnel works without them.
Teardown SetDns(const std::string& dev, const std::vector<std::string>& servers,
                const std::vector<std::string>& domains, const Policy& policy);

// The two halves of the IPv4 space: more specific than any default route, they win over it
// without deleting it.
inline const std::vector<std::string> FullTunnelRoutes = {"0.0.0.0/1", "128.0.0.0/1"};

}  // namespace netcfg
