/*
 * Turns the gateway's parameters and the host's TUN settings into a netcfg configuration. Each
 * text list from the gateway is trimmed and checked for syntax, and the routes lose their repeats
 * and may gain the full-tunnel halves. DNS servers and routing domains are gathered as well. Apply
 * checks its required fields and hands everything to netcfg under Policy, while SetDns performs
 * only the DNS step.
 */
#include "h3c/route/route.hpp"

#include <unordered_set>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::route {

namespace {

// Route, address and domain texts come from the gateway and become command arguments:
// only well-formed ones get through, the rest are reported and left out.
std::vector<std::string> WellFormed(const std::vector<std::string>& list, bool (*valid)(std::string_view),
                                    std::string_view what, const rt::Logf& logf) {
  // Keeps the input order; blank entries are dropped without a log line, and only malformed ones
  // are reported.
  std::vector<std::string> out;
  for (auto& entry : list) {
    std::string t = rt::trim(entry);
    if (t.empty()) continue;
    if (!valid(t)) {
      rt::logf(logf, "route: skipping invalid {} {}", what, rt::quote(t));
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<std::string> DedupCidRs(const std::vector<std::string>& list, bool full_tunnel) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string s) {
    // seen holds every entry kept so far, so a full-tunnel half that is already listed is not
    // added twice; for example [" a", "a", ""] gives ["a"].
    if (s.empty() || !seen.insert(s).second) return;
    out.push_back(std::move(s));
  };
  for (auto& entry : list) add(rt::trim(entry));
  if (full_tunnel)
    for (auto& half : netcfg::FullTunnelRoutes) add(half);
  return out;
}

std::vector<std::string> DnsServers(const Config& cfg) {
  std::vector<std::string> out;
  for (auto& a : cfg.DNS)
    if (a.is4()) out.push_back(a.text());
  for (auto& s : WellFormed(cfg.IPv6DNS, netcfg::IsIPv6Address, "IPv6 DNS server", cfg.Logf)) out.push_back(s);
  return out;
}

std::vector<std::string> RoutingDomains(const std::vector<std::string>& list, const rt::Logf& logf) {
  std::vector<std::string> out;
  for (auto& entry : list) {
    std::string d = rt::trim(entry);
    // Only one leading dot is removed: ".corp" becomes "corp", while "..corp" becomes ".corp" and
    // must then pass IsDomainName.
    if (!d.empty() && d.front() == '.') d = rt::trim(std::string_view(d).substr(1));
    if (d.empty()) continue;
    if (!netcfg::IsDomainName(d)) {
      rt::logf(logf, "route: skipping invalid domain {}", rt::quote(d));
      continue;
    }
    // "~": names under it go to these servers, without joining the search list.
    out.push_back("~" + d);
  }
  return out;
}

Teardown SetDns(const Config& cfg) {
  return netcfg::SetDns(cfg.Interface, DnsServers(cfg), RoutingDomains(cfg.DomainRoutes, cfg.Logf), Policy);
}

rt::Result<Teardown> Apply(const Config& cfg) {
  if (cfg.Interface.empty()) return rt::fail(rt::Error("route: Interface is required"));
  if (!cfg.IP || !cfg.IP->is4()) return rt::fail(rt::Error("route: LocalIP must be IPv4"));
  // The prefix-length check comes before any netcfg work, so a bad length installs nothing.
  if (cfg.PrefixLen < 1 || cfg.PrefixLen > 32) return rt::fail(rt::errorf("route: invalid prefix length {}", cfg.PrefixLen));

  netcfg::Config nc;
  nc.Interface = cfg.Interface;
  // The address is rebuilt from its IPv4 part, so the interface gets an IPv4 prefix in whichever
  // form IP arrived.
  nc.Address = rt::Prefix::make(rt::IP::v4(cfg.IP->as4()), cfg.PrefixLen);
  // An IPv6 address is used only with a prefix length of 1..128; outside that range it is dropped
  // without a log line.
  if (!cfg.IPv6Address.empty() && cfg.IPv6PrefixLen >= 1 && cfg.IPv6PrefixLen <= 128) {
    if (!netcfg::IsIPv6Address(cfg.IPv6Address)) {
      rt::logf(cfg.Logf, "route: skipping invalid IPv6 address {}", rt::quote(cfg.IPv6Address));
    } else {
      nc.Address6 = rt::Prefix::parse(cfg.IPv6Address + "/" + std::to_string(cfg.IPv6PrefixLen));
    }
  }
  nc.MTU = cfg.MTU;
  nc.GatewayIP = cfg.GatewayIP;
  nc.ExcludeRoutes = WellFormed(cfg.ExcludeRoutes, netcfg::IsIPv4Prefix, "exclude route", cfg.Logf);
  // The full-tunnel halves go only into the IPv4 list; the IPv6 routes are deduplicated on their
  // own and appended after it.
  nc.Routes = DedupCidRs(WellFormed(cfg.Routes, netcfg::IsIPv4Prefix, "route", cfg.Logf), cfg.FullTunnel);
  for (auto& r : DedupCidRs(WellFormed(cfg.IPv6Routes, netcfg::IsIPv6Prefix, "IPv6 route", cfg.Logf), false))
    nc.Routes.push_back(r);
  nc.DnsServers = DnsServers(cfg);
  nc.DnsDomains = RoutingDomains(cfg.DomainRoutes, cfg.Logf);
  return netcfg::Apply(nc, Policy);
}

}  // namespace h3c::route
