#include "h3c/route/route.hpp"

#include <unordered_set>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::route {

namespace {

using netcfg::Args;

// Route, address and domain texts come from the gateway and become command arguments:
// only well-formed ones get through, the rest are reported and left out.
std::vector<std::string> WellFormed(const std::vector<std::string>& list, bool (*valid)(std::string_view),
                                    std::string_view what, const rt::Logf& logf) {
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
    if (s.empty() || !seen.insert(s).second) return;
    out.push_back(std::move(s));
  };
  for (auto& entry : list) add(rt::trim(entry));
  if (full_tunnel) {
    // Two halves that together cover everything and, being more specific than the system's
    // default route, win over it without deleting it.
    add("0.0.0.0/1");
    add("128.0.0.0/1");
  }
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
  auto servers = DnsServers(cfg);
  auto domains = RoutingDomains(cfg.DomainRoutes, cfg.Logf);
  if (servers.empty() && domains.empty()) return {};
  if (netcfg::LookPath("resolvectl")) {
    // No undo: these settings belong to the interface and vanish with it.
    if (!servers.empty()) {
      Args args{"dns", cfg.Interface};
      args.insert(args.end(), servers.begin(), servers.end());
      (void)netcfg::Run("resolvectl", args);
    }
    if (!domains.empty()) {
      Args args{"domain", cfg.Interface};
      args.insert(args.end(), domains.begin(), domains.end());
      (void)netcfg::Run("resolvectl", args);
    }
    return {};
  }
  if (netcfg::LookPath("resolvconf") && !servers.empty()) {
    std::string record = cfg.Interface + ".inode";
    std::string input;
    for (auto& s : servers) input += "nameserver " + s + "\n";
    if (netcfg::RunInput("resolvconf", {"-a", record}, input)) return {};
    return [record] { (void)netcfg::Run("resolvconf", {"-d", record}); };
  }
  return {};
}

rt::Result<Teardown> Apply(const Config& cfg) {
  if (cfg.Interface.empty()) return rt::fail(rt::Error("route: Interface is required"));
  if (!cfg.IP || !cfg.IP->is4()) return rt::fail(rt::Error("route: LocalIP must be IPv4"));
  if (cfg.PrefixLen < 1 || cfg.PrefixLen > 32) return rt::fail(rt::errorf("route: invalid prefix length {}", cfg.PrefixLen));

  const std::string& dev = cfg.Interface;
  netcfg::UndoList undo;
  auto fail = [&](rt::Error err) {
    undo.RunBackwards();
    return rt::fail(std::move(err));
  };

  // Address. One that is already there is left alone, and so is not ours to remove.
  std::string a = cfg.IP->text() + "/" + std::to_string(cfg.PrefixLen);
  if (auto err = undo.AddTolerant("ip", {"addr", "add", a, "dev", dev}, {"addr", "del", a, "dev", dev})) return rt::fail(err);

  if (!cfg.IPv6Address.empty() && cfg.IPv6PrefixLen >= 1 && cfg.IPv6PrefixLen <= 128) {
    if (!netcfg::IsIPv6Address(cfg.IPv6Address)) {
      rt::logf(cfg.Logf, "route: skipping invalid IPv6 address {}", rt::quote(cfg.IPv6Address));
    } else {
      std::string b = cfg.IPv6Address + "/" + std::to_string(cfg.IPv6PrefixLen);
      if (auto err = undo.AddTolerant("ip", {"-6", "addr", "add", b, "dev", dev}, {"-6", "addr", "del", b, "dev", dev}))
        return fail(err);
    }
  }

  if (cfg.MTU > 0) {
    if (auto err = netcfg::Run("ip", {"link", "set", "dev", dev, "mtu", std::to_string(cfg.MTU)})) return fail(err);
  }
  if (auto err = netcfg::Run("ip", {"link", "set", "dev", dev, "up"})) return fail(err);

  // Bypass routes keep the gateway's own connection and the excluded networks on the path
  // they had before; they go in before the tunnel routes so that a full tunnel never
  // captures the gateway.
  netcfg::Path prev;
  if (cfg.GatewayIP) prev = netcfg::DefaultRouteFor(cfg.GatewayIP->text());
  if (cfg.GatewayIP && cfg.GatewayIP->is4()) undo.AddBypassRoute(cfg.GatewayIP->text() + "/32", prev);
  for (auto& d : WellFormed(cfg.ExcludeRoutes, netcfg::IsIPv4Prefix, "exclude route", cfg.Logf)) undo.AddBypassRoute(d, prev);

  for (auto& r : DedupCidRs(WellFormed(cfg.Routes, netcfg::IsIPv4Prefix, "route", cfg.Logf), cfg.FullTunnel)) {
    if (auto err = undo.AddTolerant("ip", {"route", "add", r, "dev", dev}, {"route", "del", r, "dev", dev})) return fail(err);
  }
  for (auto& r : DedupCidRs(WellFormed(cfg.IPv6Routes, netcfg::IsIPv6Prefix, "IPv6 route", cfg.Logf), false)) {
    if (auto err = undo.AddTolerant("ip", {"-6", "route", "add", r, "dev", dev}, {"-6", "route", "del", r, "dev", dev}))
      return fail(err);
  }

  undo.Add(SetDns(cfg));

  return std::move(undo).Teardown();
}

}  // namespace h3c::route
