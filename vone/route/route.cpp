#include "vone/route/route.hpp"

#include <bit>
#include <unordered_set>

#include "pkg/netcfg/netcfg.hpp"

namespace vone::route {

namespace {

uint32_t Network(const rt::IP& addr, const rt::IP& mask) { return addr.as4_uint() & mask.as4_uint(); }

// A zero mask is a usable route mask (the default route) even though it is no usable
// interface netmask; a mask with holes is neither (as "/0" it would capture everything).
std::optional<int> RouteBits(const rt::IP& mask) {
  if (!mask.is4()) return std::nullopt;
  if (mask.as4_uint() == 0) return 0;
  int bits = PrefixFor(mask);
  if (bits == 0) return std::nullopt;
  return bits;
}

}  // namespace

int PrefixFor(const std::optional<rt::IP>& mask) {
  if (!mask || !mask->is4()) return 0;
  uint32_t m = mask->as4_uint();
  int ones = std::countl_one(m);
  // Anything set below the leading run is a hole in the mask.
  if (ones < 32 && (m << ones) != 0) return 0;
  return ones;
}

std::string Cidr(const rt::IP& addr, const rt::IP& mask) {
  auto bits = RouteBits(mask);
  if (!addr.is4() || !bits) return "";
  return rt::IP::v4(Network(addr, mask)).text() + "/" + std::to_string(*bits);
}

std::vector<Route> RouteSet(const Config& cfg) {
  std::vector<Route> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const rt::IP& dest, const rt::IP& mask) {
    std::string cidr = Cidr(dest, mask);
    if (cidr.empty()) {
      rt::logf(cfg.Logf, "route: skipping route {} mask {}", dest.text(), mask.text());
      return;
    }
    if (!seen.insert(cidr).second) return;
    out.push_back(Route{rt::IP::v4(Network(dest, mask)), rt::IP::v4(mask.as4()), 0});
  };
  for (auto& r : cfg.Routes) add(r.Dest, r.Mask);
  if (cfg.FullTunnel) {
    // Two halves that together cover everything and, being more specific than the system's
    // default route, win over it without deleting it.
    auto half = *rt::IP::parse4("128.0.0.0");
    add(*rt::IP::parse4("0.0.0.0"), half);
    add(half, half);
  }
  return out;
}

void SetDns(const Config& cfg) {
  if (cfg.DNS.empty() || !netcfg::LookPath("resolvectl")) return;
  netcfg::Args args{"dns", cfg.Interface};
  for (auto& a : cfg.DNS)
    if (a.is4()) args.push_back(rt::IP::v4(a.as4()).text());
  // No undo: the setting belongs to the interface and vanishes with it.
  if (args.size() > 2) (void)netcfg::Run("resolvectl", args);
}

rt::Result<Teardown> Apply(const Config& cfg) {
  if (cfg.Interface.empty()) return rt::fail(rt::Error("route: Interface is required"));
  if (!cfg.LocalIP || !cfg.LocalIP->is4()) return rt::fail(rt::Error("route: LocalIP must be IPv4"));
  int bits = PrefixFor(cfg.Netmask);
  if (bits == 0) return rt::fail(rt::errorf("route: invalid netmask {}", cfg.Netmask ? cfg.Netmask->text() : "<nil>"));

  const std::string& dev = cfg.Interface;
  netcfg::UndoList undo;
  auto fail = [&](rt::Error err) {
    undo.RunBackwards();
    return rt::fail(std::move(err));
  };

  // An address or route that is already there is tolerated, and not ours to remove: the
  // teardown must leave the tables as they were before.
  std::string a = rt::IP::v4(cfg.LocalIP->as4()).text() + "/" + std::to_string(bits);
  if (auto err = undo.AddTolerant("ip", {"addr", "add", a, "dev", dev}, {"addr", "del", a, "dev", dev})) return rt::fail(err);
  if (cfg.MTU > 0) {
    if (auto err = netcfg::Run("ip", {"link", "set", "dev", dev, "mtu", std::to_string(cfg.MTU)})) return fail(err);
  }
  if (auto err = netcfg::Run("ip", {"link", "set", "dev", dev, "up"})) return fail(err);

  // The gateway's own connection stays on the path it had, so a full tunnel never captures it.
  if (cfg.GatewayIP && cfg.GatewayIP->is4()) {
    std::string gw = rt::IP::v4(cfg.GatewayIP->as4()).text();
    undo.AddBypassRoute(gw + "/32", netcfg::DefaultRouteFor(gw));
  }

  for (auto& r : RouteSet(cfg)) {
    std::string cidr = Cidr(r.Dest, r.Mask);
    if (auto err = undo.AddTolerant("ip", {"route", "add", cidr, "dev", dev}, {"route", "del", cidr, "dev", dev})) return fail(err);
  }

  SetDns(cfg);
  return std::move(undo).Teardown();
}

}  // namespace vone::route
