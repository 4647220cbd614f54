/*
 * Builds the TUN set-up out of `ip` commands run through netcfg::Run. Each adding step goes
 * through AddOwned, which returns a teardown only for what it really added, so entries that were
 * there before survive the teardown. AddBypassRoutes and AddRoutes collect their per-route
 * teardowns in an UndoList, and Apply collects theirs in another, running it backwards when a step
 * fails. Route counts are checked against MaxRoutes before any command runs.
 */
#include "pkg/netcfg/setup.hpp"

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"

namespace netcfg {

namespace {

Args Family(const std::string& text, Args args) {
  if (IsIPv6Prefix(text)) args.insert(args.begin(), "-6");
  return args;
}

// Runs an add. Success gives the undo; "already there" gives no undo, as it is not ours.
rt::Result<Teardown> AddOwned(const Args& add, Args del) {
  // A set Error is the failure path; only an "already exists" failure is turned into success.
  if (auto err = Run("ip", add)) {
    if (IsExistsErr(err)) return Teardown{};
    return rt::fail(err);
  }
  // Running the delete after the entry has already gone just fails, and the error is ignored.
  return Teardown{[del = std::move(del)] { (void)Run("ip", del); }};
}

// The gateway decides how many routes there are, and each is a command run as root.
rt::Error CheckRouteCount(size_t n) {
  // Exactly MaxRoutes (4096) passes; 4097 fails.
  if (n <= MaxRoutes) return {};
  return rt::errorf("netcfg: the gateway sent {} routes, more than the {} this client installs", n, MaxRoutes);
}

}  // namespace

rt::Result<Teardown> AddAddress(const std::string& dev, const rt::Prefix& addr) {
  std::string a = addr.text();
  return AddOwned(Family(a, {"addr", "add", a, "dev", dev}), Family(a, {"addr", "del", a, "dev", dev}));
}

rt::Error SetMtu(const std::string& dev, int mtu) { return Run("ip", {"link", "set", "dev", dev, "mtu", std::to_string(mtu)}); }

rt::Error BringUp(const std::string& dev) { return Run("ip", {"link", "set", "dev", dev, "up"}); }

rt::Result<Teardown> AddBypassRoutes(const std::optional<rt::IP>& gateway, const std::vector<std::string>& excludes,
                                     const Policy& policy) {
  std::vector<std::string> dests;
  // Only an IPv4 gateway gets a /32; an IPv6 gateway gets no host route here, but its excludes
  // still go in.
  if (gateway && gateway->is4()) dests.push_back(rt::IP::v4(gateway->as4()).text() + "/32");
  dests.insert(dests.end(), excludes.begin(), excludes.end());
  if (dests.empty()) return Teardown{};
  // Only the excludes are counted, so the gateway's /32 can add one more.
  if (auto err = CheckRouteCount(excludes.size())) return rt::fail(err);

  Path prev;
  // The path is asked for once, before any route is added, so the new /32 cannot change what it
  // reports; a failed lookup leaves out both via and dev.
  if (gateway) prev = DefaultRouteFor(gateway->text());
  UndoList undo;
  for (auto& d : dests) {
    // Starting as a refusal makes any text that is not an IPv4 prefix (IPv6 excludes included)
    // count as a failed route.
    rt::Result<Teardown> r = rt::fail(rt::errorf("netcfg: refusing bypass route {}", rt::quote(d)));
    if (IsIPv4Prefix(d)) {
      Args args{"route", "add", d};
      if (!prev.Via.empty()) args.insert(args.end(), {"via", prev.Via});
      if (!prev.Dev.empty()) args.insert(args.end(), {"dev", prev.Dev});
      r = AddOwned(args, {"route", "del", d});
    }
    // With the default non-fatal policy, a refused bypass route is dropped and the loop goes on;
    // with the fatal one, the routes added so far are removed first.
    if (!r && policy.BypassFailureFatal) {
      undo.RunBackwards();
      return rt::fail(r.error());
    }
    // A route that was already there gives an empty Teardown, which UndoList::Add drops.
    if (r) undo.Add(std::move(*r));
  }
  return std::move(undo).Teardown();
}

rt::Result<Teardown> AddRoutes(const std::string& dev, const std::vector<std::string>& routes, const Policy& policy,
                               const RouteLog& log) {
  if (auto err = CheckRouteCount(routes.size())) return rt::fail(err);
  UndoList undo;
  for (auto& r : routes) {
    // Adding hears of every route, even one that is refused below.
    if (log.Adding) log.Adding(r);
    rt::Result<Teardown> added = rt::fail(rt::errorf("netcfg: refusing route {}", rt::quote(r)));
    // Routes of both families go to the tunnel device; any other text keeps the refusal error.
    if (IsIPv4Prefix(r) || IsIPv6Prefix(r))
      added = AddOwned(Family(r, {"route", "add", r, "dev", dev}), Family(r, {"route", "del", r, "dev", dev}));
    if (added) {
      undo.Add(std::move(*added));
      continue;
    }
    if (policy.RouteFailureFatal) {
      undo.RunBackwards();
      return rt::fail(added.error());
    }
    // Skipped hears only of non-fatal failures; a fatal one is returned instead.
    if (log.Skipped) log.Skipped(r, added.error());
  }
  return std::move(undo).Teardown();
}

rt::Result<Teardown> Apply(const Config& cfg, const Policy& policy) {
  const std::string& dev = cfg.Interface;
  // Refused before anything changes rather than half-way.
  if (auto err = CheckRouteCount(cfg.Routes.size() + cfg.ExcludeRoutes.size())) return rt::fail(err);
  UndoList undo;
  // Each step's undo joins the list; a failure takes back everything before it.
  auto took = [&](rt::Result<Teardown> step) -> rt::Error {
    // The list is run backwards before the error goes out, so a failed Apply leaves none of its
    // earlier steps behind.
    if (!step) {
      undo.RunBackwards();
      return step.error();
    }
    undo.Add(std::move(*step));
    return {};
  };
  // Wraps steps that return only an Error into the Result that took expects, with an empty
  // teardown, since MTU and up have nothing to undo.
  auto done = [](rt::Error err) -> rt::Result<Teardown> {
    if (err) return rt::fail(err);
    return Teardown{};
  };

  if (cfg.Address)
    if (auto err = took(AddAddress(dev, *cfg.Address))) return rt::fail(err);
  if (cfg.Address6)
    if (auto err = took(AddAddress(dev, *cfg.Address6))) return rt::fail(err);
  if (cfg.MTU > 0)
    if (auto err = took(done(SetMtu(dev, cfg.MTU)))) return rt::fail(err);
  if (auto err = took(done(BringUp(dev)))) return rt::fail(err);
  // Bypass routes before tunnel routes, so that a full tunnel never captures the gateway.
  if (auto err = took(AddBypassRoutes(cfg.GatewayIP, cfg.ExcludeRoutes, policy))) return rt::fail(err);
  // Apply passes no RouteLog, so it reports no skipped routes.
  if (auto err = took(AddRoutes(dev, cfg.Routes, policy))) return rt::fail(err);
  // DNS comes last and cannot fail, so it bypasses took.
  undo.Add(SetDns(dev, cfg.DnsServers, cfg.DnsDomains, policy));
  // The teardown undoes DNS first and the addresses last.
  return std::move(undo).Teardown();
}

}  // namespace netcfg
