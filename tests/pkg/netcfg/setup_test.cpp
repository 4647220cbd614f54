/*
 * Tests netcfg's Apply, AddRoutes, AddBypassRoutes and SetDns. Most cases swap netcfg's command
 * functions for a Recorder and compare the exact command lines issued, including what runs
 * afterwards to undo them after a success, a refusal or a clean-up. The Strict and Lenient
 * policies decide whether a refused route or bypass route makes Apply fail. One DNS test puts
 * recording shell scripts first on PATH so the real process path runs. The last test runs real
 * `ip` inside a private network namespace with a veth uplink and a TUN device, and checks that
 * every teardown or failed Apply leaves addresses and routing tables as they were.
 */
#include "pkg/netcfg/setup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/tun/tun.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/pkg/netcfg/recorder.hpp"
#include "tools/netlab/tempdir.hpp"

namespace {

using testns::Lines;
using testns::Recorder;

// Both policies carry an empty resolver list, which, as the "policy without resolvers" case shows,
// lets SetDns run no program at all.
const netcfg::Policy Strict{.RouteFailureFatal = true, .BypassFailureFatal = true, .Resolvers = {}, .ResolvconfRecordSuffix = ""};
const netcfg::Policy Lenient{.RouteFailureFatal = false, .BypassFailureFatal = false, .Resolvers = {}, .ResolvconfRecordSuffix = ""};

// Strict plus the given resolvers; the resolvconf record becomes the interface name plus ".tw", so
// "tw0" gives "tw0.tw" as the DNS cases expect.
netcfg::Policy Resolving(std::vector<netcfg::Resolver> resolvers) {
  netcfg::Policy p = Strict;
  p.Resolvers = std::move(resolvers);
  p.ResolvconfRecordSuffix = ".tw";
  return p;
}

netcfg::Config Base() {
  netcfg::Config c;
  c.Interface = "tw0";
  c.Address = rt::Prefix::parse("198.18.100.6/24");
  c.GatewayIP = rt::IP::parse("198.19.5.5");
  c.Routes = {"198.19.64.0/18", "2001:db8:200::/48"};
  return c;
}

const std::string RouteGet = "198.19.5.5 via 198.18.0.1 dev up0 src 198.18.0.2 uid 0\n";

// What a policy makes of each kind of refusal: whether Apply fails, and what the teardown
// (or, on failure, the clean-up) takes back. "File exists" is never a failure and never
// ours to remove, whatever the policy.
TEST(NetcfgApply, PolicyDecidesWhatARefusalCosts) {
  const std::string route_add = "ip route add 198.19.64.0/18 dev tw0";
  const std::string bypass_add = "ip route add 198.19.5.5/32 via 198.18.0.1 dev up0";
  struct Case {
    const char* Name;
    const netcfg::Policy* Policy;
    std::string Refused;  // the command that fails
    const char* Reason;
    bool Fails;
    Lines Undo;  // what runs after the refusal: the clean-up, or the teardown when Apply succeeds
  } cases[] = {
      {"route refused, fatal", &Strict, route_add, "Invalid argument", true,
       {"ip route del 198.19.5.5/32", "ip addr del 198.18.100.6/24 dev tw0"}},
      {"route refused, skipped", &Lenient, route_add, "Invalid argument", false,
       {"ip -6 route del 2001:db8:200::/48 dev tw0", "ip route del 198.19.5.5/32", "ip addr del 198.18.100.6/24 dev tw0"}},
      {"route there, fatal policy", &Strict, route_add, "RTNETLINK answers: File exists", false,
       {"ip -6 route del 2001:db8:200::/48 dev tw0", "ip route del 198.19.5.5/32", "ip addr del 198.18.100.6/24 dev tw0"}},
      {"bypass refused, fatal", &Strict, bypass_add, "Network is unreachable", true, {"ip addr del 198.18.100.6/24 dev tw0"}},
      {"bypass refused, ignored", &Lenient, bypass_add, "Network is unreachable", false,
       {"ip -6 route del 2001:db8:200::/48 dev tw0", "ip route del 198.19.64.0/18 dev tw0", "ip addr del 198.18.100.6/24 dev tw0"}},
      {"bypass there", &Strict, bypass_add, "File exists", false,
       {"ip -6 route del 2001:db8:200::/48 dev tw0", "ip route del 198.19.64.0/18 dev tw0", "ip addr del 198.18.100.6/24 dev tw0"}},
      {"address there", &Strict, "ip addr add 198.18.100.6/24 dev tw0", "Error: ipv4: Address already assigned.", false,
       {"ip -6 route del 2001:db8:200::/48 dev tw0", "ip route del 198.19.64.0/18 dev tw0", "ip route del 198.19.5.5/32"}},
      // "up" is never tolerated, not even with a text that says "exists".
      {"up refused", &Lenient, "ip link set dev tw0 up", "File exists", true, {"ip addr del 198.18.100.6/24 dev tw0"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder rec;
    rec.RouteGet = RouteGet;
    // Only the refused line fails; the Recorder wraps the reason as "<line>: exit status 2:
    // <reason>", which is the exact error checked on failure.
    rec.Fail = [&](const std::string& l) { return l == c.Refused ? rt::Error(c.Reason) : rt::Error(); };
    auto td = netcfg::Apply(Base(), *c.Policy);
    Lines got = rec.Take();
    // The refused command must really have been attempted, or the case would prove nothing about
    // its cost.
    auto refused = std::find(got.begin(), got.end(), c.Refused);
    ASSERT_NE(refused, got.end());
    if (c.Fails) {
      ASSERT_FALSE(td);
      EXPECT_EQ(td.error().message(), c.Refused + ": exit status 2: " + c.Reason);
      // On failure the clean-up runs inside Apply, so it follows the refused command in the same
      // recording, newest first: a fatal IPv4 route refusal comes after the address and bypass, so
      // just those two are removed and the IPv6 route never appears.
      EXPECT_EQ(Lines(refused + 1, got.end()), c.Undo);
      continue;
    }
    // The recording was emptied at the previous Take, so only the teardown is compared; whatever
    // answered "File exists" is missing from it, e.g. "address there" keeps the address.
    ASSERT_TRUE(td) << td.error().message();
    (*td)();
    EXPECT_EQ(rec.Take(), c.Undo);
  }
}

TEST(NetcfgAddRoutes, RefusedTextsAndReports) {
  Recorder rec;
  // A text that is no prefix never becomes an argument, even if a caller forgot to check it;
  // the policy decides what its refusal costs, and the report names it.
  Lines heard;
  netcfg::RouteLog log{
      .Adding = [&](const std::string& r) { heard.push_back("adding " + r); },
      .Skipped = [&](const std::string& r, const rt::Error& err) { heard.push_back("skipped " + r + ": " + err.message()); },
  };
  // The kernel-style refusal is matched on the IPv4 route alone; every other command succeeds.
  rec.Fail = [](const std::string& l) { return rt::has_prefix(l, "ip route add 198.19.128.0/8") ? rt::Error("Invalid prefix") : rt::Error(); };
  auto lenient = netcfg::AddRoutes("tw0", {"--help", "198.19.128.0/8", "198.19.0.0/24"}, Lenient, log);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(rec.Take(), (Lines{"ip route add 198.19.128.0/8 dev tw0", "ip route add 198.19.0.0/24 dev tw0"}));
  EXPECT_EQ(heard, (Lines{"adding --help", "skipped --help: netcfg: refusing route \"--help\"", "adding 198.19.128.0/8",
                          "skipped 198.19.128.0/8: ip route add 198.19.128.0/8 dev tw0: exit status 2: Invalid prefix",
                          "adding 198.19.0.0/24"}));
  (*lenient)();
  // Only the route that was actually added is taken back; the refused text and the refused prefix
  // leave nothing to remove.
  EXPECT_EQ(rec.Take(), Lines{"ip route del 198.19.0.0/24 dev tw0"});
  // Without a log; under Strict the first route is added, the second text is refused before any
  // command for it, and the added route is deleted again.
  auto strict = netcfg::AddRoutes("tw0", {"198.19.0.0/24", "10.0.0.0/8 table 7"}, Strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "netcfg: refusing route \"10.0.0.0/8 table 7\"");
  EXPECT_EQ(rec.Take(), (Lines{"ip route add 198.19.0.0/24 dev tw0", "ip route del 198.19.0.0/24 dev tw0"}));
}

// How many route commands run is the gateway's choice: past the cap nothing runs at all,
// under either policy.
TEST(NetcfgAddRoutes, GatewayRouteCountIsCapped) {
  Recorder rec;
  rec.RouteGet = RouteGet;
  Lines many;
  for (size_t i = 0; i <= netcfg::MaxRoutes; i++) many.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  const std::string too_many =
      fmt::format("netcfg: the gateway sent {} routes, more than the {} this client installs", many.size(), netcfg::MaxRoutes);
  for (const auto* policy : {&Strict, &Lenient}) {
    auto routes = netcfg::AddRoutes("tw0", many, *policy);
    ASSERT_FALSE(routes);
    EXPECT_EQ(routes.error().message(), too_many);
    auto bypass = netcfg::AddBypassRoutes(rt::IP::parse("198.19.5.5"), many, *policy);
    ASSERT_FALSE(bypass);
    EXPECT_EQ(bypass.error().message(), too_many);
    auto cfg = Base();
    cfg.Routes = many;
    auto applied = netcfg::Apply(cfg, *policy);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), too_many);
    // RunOutput records too, so an empty recording shows the cap is checked before even `ip route
    // get` runs.
    EXPECT_EQ(rec.Take(), Lines{});
  }
  // The cap itself is allowed.
  many.pop_back();
  // Exactly MaxRoutes routes pass and each produces one add command.
  auto at_cap = netcfg::AddRoutes("tw0", many, Strict);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(rec.Take().size(), netcfg::MaxRoutes);
}

TEST(NetcfgSetDns, PolicyAndSearchPathPickTheResolver) {
  const netcfg::Policy both = Resolving({netcfg::Resolver::Resolvectl, netcfg::Resolver::Resolvconf});
  const netcfg::Policy ctl_only = Resolving({netcfg::Resolver::Resolvectl});
  const netcfg::Policy none = Resolving({});
  const Lines servers = {"198.18.0.53", "2001:db8::53"};
  const Lines domains = {"~corp.example"};
  struct Case {
    const char* Name;
    const netcfg::Policy* Policy;
    std::set<std::string> OnPath;
    Lines Servers;
    Lines Want;
    Lines WantUndo;
  } cases[] = {
      {"resolvectl first", &both, {"resolvectl", "resolvconf"}, servers,
       {"resolvectl dns tw0 198.18.0.53 2001:db8::53", "resolvectl domain tw0 ~corp.example"}, {}},
      {"resolvconf when resolvectl is missing", &both, {"resolvconf"}, servers, {"resolvconf -a tw0.tw"},
       {"resolvconf -d tw0.tw"}},
      {"resolvconf has no place for domains alone", &both, {"resolvconf"}, {}, {}, {}},
      {"policy without resolvconf", &ctl_only, {"resolvconf"}, servers, {}, {}},
      {"policy without resolvers", &none, {"resolvectl", "resolvconf"}, servers, {}, {}},
      {"neither program", &both, {}, servers, {}, {}},
  };
  // The resolvectl case expects no undo commands, and several cases expect nothing at all, so the
  // undo is only called when SetDns returned one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder rec;
    rec.OnPath = c.OnPath;
    auto undo = netcfg::SetDns("tw0", c.Servers, domains, *c.Policy);
    EXPECT_EQ(rec.Take(), c.Want);
    if (undo) undo();
    EXPECT_EQ(rec.Take(), c.WantUndo);
  }
}

// The real process path: stand-ins for both programs, first on a search path the test owns,
// record their arguments and standard input in the test's own directory. Nothing reaches
// the host's resolver.
TEST(NetcfgSetDns, RealProgramsOnAPathTheTestOwns) {
  netlab::TempDir dir("tw-dns");
  ASSERT_FALSE(dir.GetPath().empty());
  for (const char* prog : {"resolvectl", "resolvconf"}) {
    std::ofstream(dir.File(prog)) << "#!/bin/sh\necho \"$0 $*\" >> " << dir.File("calls") << "\ncat >> "
                                  << dir.File("input") << "\n";
    ASSERT_EQ(::chmod(dir.File(prog).c_str(), 0700), 0);
  }
  // Reads a record and removes it, so each step is compared against its own calls alone.
  auto slurp = [&](const char* name) {
    std::ifstream f(dir.File(name));
    std::stringstream s;
    s << f.rdbuf();
    std::remove(dir.File(name).c_str());
    return s.str();
  };
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // The test directory comes first; /usr/bin and /bin stay so the scripts' shell and cat still
  // resolve.
  ASSERT_EQ(::setenv("PATH", (dir.GetPath() + ":/usr/bin:/bin").c_str(), 1), 0);

  const netcfg::Policy both = Resolving({netcfg::Resolver::Resolvectl, netcfg::Resolver::Resolvconf});
  auto undo = netcfg::SetDns("tw0", {"198.18.0.53"}, {"~corp.example"}, both);
  // With resolvectl found, SetDns returns no undo, matching the recorder case "resolvectl first".
  EXPECT_FALSE(undo);
  EXPECT_EQ(slurp("calls"), dir.File("resolvectl") + " dns tw0 198.18.0.53\n" + dir.File("resolvectl") +
                                " domain tw0 ~corp.example\n");

  // Without resolvectl the policy falls back to resolvconf, which reads one nameserver line per
  // server from standard input.
  std::remove(dir.File("resolvectl").c_str());
  undo = netcfg::SetDns("tw0", {"198.18.0.53", "198.18.0.54"}, {}, both);
  ASSERT_TRUE(undo);
  EXPECT_EQ(slurp("calls"), dir.File("resolvconf") + " -a tw0.tw\n");
  EXPECT_EQ(slurp("input"), "nameserver 198.18.0.53\nnameserver 198.18.0.54\n");
  undo();
  EXPECT_EQ(slurp("calls"), dir.File("resolvconf") + " -d tw0.tw\n");

  ::setenv("PATH", saved.c_str(), 1);
}

// The real thing: `ip` in a namespace of the test's own, with an uplink and a TUN device.
TEST(NetcfgRealIP, SplitAndFullTunnelUnderEachPolicy) {
  // Skips the test unless running as root with a namespace entered; everything below stays inside
  // it.
  TW_ENTER_NETNS(ns);
  std::string why;
  ASSERT_TRUE(testns::Uplink("up0", "198.18.0.2/24", "198.18.0.1", &why)) << why;
  auto dev = tun::Open(tun::Family{"", 0, "", true}, "tw0", -1);
  ASSERT_TRUE(dev) << dev.error().message();
  // The teardown leaves the interface up with its MTU; start from that state.
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", "tw0", "mtu", "1400", "up"}), "");

  struct Case {
    const char* Name;
    const netcfg::Policy* Policy;
    bool Full;
    bool Preset;  // address and one route there before
    bool Fails;
  } cases[] = {
      {"split, lenient", &Lenient, false, false, false},
      {"full, lenient, preset", &Lenient, true, true, false},
      {"full, strict", &Strict, true, false, true},
      {"split, strict, preset", &Strict, false, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Preset state answers "File exists" for the address and the first route; it is part of
    // `before`, so it must survive teardown and clean-up.
    if (c.Preset) {
      ASSERT_EQ(testns::Sh({"ip", "addr", "add", "198.18.100.6/24", "dev", "tw0"}), "");
      ASSERT_EQ(testns::Sh({"ip", "route", "add", "198.19.64.0/18", "dev", "tw0"}), "");
    }
    std::string before = testns::Tables();
    netcfg::Config cfg;
    cfg.Interface = "tw0";
    cfg.Address = rt::Prefix::parse("198.18.100.6/24");
    cfg.MTU = 1380;
    cfg.GatewayIP = rt::IP::parse("198.19.5.5");
    // 198.19.128.0/8 has host bits set: the kernel refuses it.
    cfg.Routes = {"198.19.64.0/18", "198.19.128.0/8", "198.19.128.0/24"};
    if (c.Full) cfg.Routes.insert(cfg.Routes.end(), netcfg::FullTunnelRoutes.begin(), netcfg::FullTunnelRoutes.end());
    auto td = netcfg::Apply(cfg, *c.Policy);
    if (c.Fails) {
      ASSERT_FALSE(td);
      EXPECT_TRUE(rt::has_prefix(td.error().message(), "ip route add 198.19.128.0/8 dev tw0: exit status 2: "))
          << td.error().message();
      // Apply set the MTU to 1380 and nothing restores it, while `ip addr` in Tables prints each
      // link's MTU; it goes back to 1400 before comparing.
      ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", "tw0", "mtu", "1400"}), "");
      EXPECT_EQ(testns::Tables(), before);
    } else {
      ASSERT_TRUE(td) << td.error().message();
      std::string routes = testns::Sh({"ip", "route"});
      for (std::string want : {"198.19.64.0/18 dev tw0", "198.19.128.0/24 dev tw0", "198.19.5.5 via 198.18.0.1 dev up0"})
        EXPECT_NE(routes.find(want), std::string::npos) << want << " missing from:\n" << routes;
      // The bypass route keeps the gateway on the uplink even in full-tunnel mode, so the tunnel's
      // own traffic does not loop into tw0.
      EXPECT_EQ(netcfg::DefaultRouteFor("198.19.5.5").Dev, "up0");
      EXPECT_EQ(netcfg::DefaultRouteFor("203.0.113.1").Dev, c.Full ? "tw0" : "up0");
      (*td)();
      ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", "tw0", "mtu", "1400"}), "");
      EXPECT_EQ(testns::Tables(), before);
    }
    // Removes the preset address and route so the next case starts from the bare, up device.
    if (c.Preset) {
      ASSERT_EQ(testns::Sh({"ip", "route", "del", "198.19.64.0/18", "dev", "tw0"}), "");
      ASSERT_EQ(testns::Sh({"ip", "addr", "del", "198.18.100.6/24", "dev", "tw0"}), "");
    }
  }
}

}  // namespace
