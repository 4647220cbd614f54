#include "vone/route/route.hpp"

#include <unordered_set>

#include "pkg/netcfg/netcfg.hpp"

namespace vone::route {

namespace {

uint32_t Network(const rt::IP& addr, const rt::IP& mask) { return addr.as4_uint() & mask.as4_uint(); }

}  // namespace

int PrefixFor(const std::optional<rt::IP>& mask) { return mask ? netcfg::MaskBits(*mask).value_or(0) : 0; }

std::string Cidr(const rt::IP& addr, const rt::IP& mask) {
  // A zero mask is a usable route mask (the default route) even though it is no usable
  // interface netmask; a mask with holes is neither (as "/0" it would capture everything).
  auto bits = netcfg::MaskBits(mask);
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
    // The two halves of the address space, as netcfg::FullTunnelRoutes gives them.
    auto half = *rt::IP::parse4("128.0.0.0");
    add(*rt::IP::parse4("0.0.0.0"), half);
    add(half, half);
  }
  return out;
}

std::vector<std::string> DnsServers(const Config& cfg) {
  std::vector<std::string> out;
  for (auto& a : cfg.DNS)
    if (a.is4()) out.push_back(rt::IP::v4(a.as4()).text());
  return out;
}

void SetDns(const Config& cfg) { (void)netcfg::SetDns(cfg.Interface, DnsServers(cfg), {}, Policy); }

rt::Result<Teardown> Apply(const Config& cfg) {
  if (cfg.Interface.empty()) return rt::fail(rt::Error("route: Interface is required"));
  if (!cfg.LocalIP || !cfg.LocalIP->is4()) return rt::fail(rt::Error("route: LocalIP must be IPv4"));
  int bits = PrefixFor(cfg.Netmask);
  if (bits == 0) return rt::fail(rt::errorf("route: invalid netmask {}", cfg.Netmask ? cfg.Netmask->text() : "<nil>"));

  netcfg::Config nc;
  nc.Interface = cfg.Interface;
  nc.Address = rt::Prefix::make(rt::IP::v4(cfg.LocalIP->as4()), bits);
  nc.MTU = cfg.MTU;
  // Only the gateway's IPv4 form has a route to keep.
  if (cfg.GatewayIP && cfg.GatewayIP->is4()) nc.GatewayIP = cfg.GatewayIP;
  for (auto& r : RouteSet(cfg)) nc.Routes.push_back(Cidr(r.Dest, r.Mask));
  nc.DnsServers = DnsServers(cfg);
  return netcfg::Apply(nc, Policy);
}

}  // namespace vone::route
