/*
 * Exercises the route helpers: mask-to-prefix conversion and CIDR text, the merged route list
 * built from a Config, and Apply, which turns a Config into a sequence of ip and resolvectl
 * commands and returns a teardown callable. Most tests run Apply against a Recorder that captures
 * each command line and can fake failures, route-get answers and which tools are on the path. The
 * last test runs the real ip inside a private network namespace and compares the routing tables
 * before and after the teardown.
 */
#include "vone/route/route.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/pkg/netcfg/recorder.hpp"
#include "vone/tun/tun.hpp"

namespace {

using testns::Lines;
using testns::Recorder;
using vone::route::Config;
using vone::route::Route;

// The parse result is dereferenced unchecked, so only literals known to parse may be passed.
rt::IP Ip(const char* s) { return *rt::IP::parse(s); }
// Builds a Route from a literal destination and mask; the third field is always 0 in these tests.
Route R(const char* dest, const char* mask) { return Route{Ip(dest), Ip(mask), 0}; }

// A minimal valid config with an interface, an IPv4 local address and a /24 netmask; each test
// changes only the fields it needs from here.
Config Base() {
  Config c;
  c.Interface = "vone0";
  c.LocalIP = Ip("10.8.0.5");
  c.Netmask = Ip("255.255.255.0");
  return c;
}

TEST(VoneRoutePrefix, MasksAndRouteTexts) {
  struct Case {
    const char* Mask;
    int Prefix;
    const char* Cidr;  // of 10.1.2.3 with this mask
  } cases[] = {
      {"255.255.255.0", 24, "10.1.2.0/24"},
      {"255.255.255.255", 32, "10.1.2.3/32"},
      {"255.255.0.0", 16, "10.1.0.0/16"},
      {"128.0.0.0", 1, "0.0.0.0/1"},
      {"0.0.0.0", 0, "0.0.0.0/0"},
      {"::ffff:255.255.255.0", 24, "10.1.2.0/24"},
      {"255.0.255.0", 0, ""},
      {"255.255.255.1", 0, ""},
      {"ffff:ffff::", 0, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(vone::route::PrefixFor(Ip(c.Mask)), c.Prefix) << c.Mask;
    EXPECT_EQ(vone::route::Cidr(Ip("10.1.2.3"), Ip(c.Mask)), c.Cidr) << c.Mask;
  }
  // A missing mask also gives 0, and an IPv6 destination gets no CIDR text even with a valid IPv4
  // mask.
  EXPECT_EQ(vone::route::PrefixFor(std::nullopt), 0);
  EXPECT_EQ(vone::route::Cidr(Ip("2001:db8::1"), Ip("255.255.0.0")), "");
}

TEST(VoneRouteSet, NetworksOnceThenTheHalves) {
  auto texts = [](const std::vector<Route>& rs) {
    Lines out;
    for (auto& r : rs) out.push_back(vone::route::Cidr(r.Dest, r.Mask) + " " + r.Dest.text() + "/" + r.Mask.text());
    return out;
  };
  Lines log;
  Config c = Base();
  c.Logf = [&](const std::string& l) { log.push_back(l); };
  c.Routes = {R("10.1.2.3", "255.255.0.0"), R("10.1.9.9", "255.255.0.0"), R("2001:db8::", "255.255.0.0"),
              R("10.9.0.0", "255.0.255.0"), R("172.16.5.5", "::ffff:255.240.0.0")};
  EXPECT_EQ(texts(vone::route::RouteSet(c)), (Lines{"10.1.0.0/16 10.1.0.0/255.255.0.0", "172.16.0.0/12 172.16.0.0/255.240.0.0"}));
  EXPECT_EQ(log, (Lines{"route: skipping route 2001:db8:: mask 255.255.0.0", "route: skipping route 10.9.0.0 mask 255.0.255.0"}));

  // Full tunnel appends the two /1 halves after the gateway's routes; together they cover all of
  // IPv4 while the existing default route stays in place.
  c.FullTunnel = true;
  c.Routes = {R("10.1.2.3", "255.255.0.0")};
  EXPECT_EQ(texts(vone::route::RouteSet(c)),
            (Lines{"10.1.0.0/16 10.1.0.0/255.255.0.0", "0.0.0.0/1 0.0.0.0/128.0.0.0", "128.0.0.0/1 128.0.0.0/128.0.0.0"}));
  // A half the gateway already sent keeps its place and is not added twice.
  c.Routes = {R("200.1.1.1", "128.0.0.0"), R("10.1.2.3", "255.255.0.0")};
  EXPECT_EQ(texts(vone::route::RouteSet(c)),
            (Lines{"128.0.0.0/1 128.0.0.0/128.0.0.0", "10.1.0.0/16 10.1.0.0/255.255.0.0", "0.0.0.0/1 0.0.0.0/128.0.0.0"}));
}

TEST(VoneRouteApply, RejectsBadInputBeforeAnyCommand) {
  // One Recorder spans every case, so the empty Take at the end shows that validation fails before
  // any command is issued.
  Recorder rec;
  struct Case {
    std::function<void(Config&)> Change;
    const char* Want;
  } cases[] = {
      {[](Config& c) { c.Interface.clear(); }, "route: Interface is required"},
      {[](Config& c) { c.LocalIP.reset(); }, "route: LocalIP must be IPv4"},
      {[](Config& c) { c.LocalIP = Ip("2001:db8::5"); }, "route: LocalIP must be IPv4"},
      {[](Config& c) { c.Netmask = Ip("255.0.255.0"); }, "route: invalid netmask 255.0.255.0"},
      {[](Config& c) { c.Netmask = Ip("0.0.0.0"); }, "route: invalid netmask 0.0.0.0"},
      {[](Config& c) { c.Netmask.reset(); }, "route: invalid netmask <nil>"},
  };
  for (auto& c : cases) {
    Config cfg = Base();
    c.Change(cfg);
    auto r = vone::route::Apply(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.Want);
  }
  EXPECT_EQ(rec.Take(), Lines{});
}

TEST(VoneRouteApply, CommandsInOrderAndTeardownInReverse) {
  Recorder rec;
  rec.OnPath = {"resolvectl"};
  // The route-get answer carries both via and dev; Apply copies these two into the /32 bypass
  // route and leaves out src, uid and the cache line.
  rec.RouteGet = std::string("203.0.113.7 via 192.168.1.1 dev wlan0 src 192.168.1.20 uid 1000 \n    cache \n");
  Config cfg = Base();
  cfg.MTU = 1300;
  cfg.GatewayIP = Ip("203.0.113.7");
  cfg.Routes = {R("10.1.2.3", "255.255.0.0"), R("10.1.9.9", "255.255.0.0"), R("172.16.0.0", "255.240.0.0")};
  cfg.FullTunnel = true;
  cfg.DNS = {Ip("10.0.0.53"), Ip("2001:db8::53"), Ip("::ffff:10.0.0.54")};
  auto td = vone::route::Apply(cfg);
  ASSERT_TRUE(td) << td.error().message();
  // The order is address, MTU, link up, then the gateway lookup and bypass before any tunnel
  // route, so the gateway's own traffic has its path before the /1 halves take over; DNS comes
  // last.
  EXPECT_EQ(rec.Take(), (Lines{
                            "ip addr add 10.8.0.5/24 dev vone0",
                            "ip link set dev vone0 mtu 1300",
                            "ip link set dev vone0 up",
                            "ip route get 203.0.113.7",
                            "ip route add 203.0.113.7/32 via 192.168.1.1 dev wlan0",
                            "ip route add 10.1.0.0/16 dev vone0",
                            "ip route add 172.16.0.0/12 dev vone0",
                            "ip route add 0.0.0.0/1 dev vone0",
                            "ip route add 128.0.0.0/1 dev vone0",
                            "resolvectl dns vone0 10.0.0.53 10.0.0.54",
                        }));
  // The teardown deletes in exact reverse order and deletes the bypass by its prefix alone; the
  // MTU, the link state and the resolver setting are not undone.
  Lines undo = {
      "ip route del 128.0.0.0/1 dev vone0", "ip route del 0.0.0.0/1 dev vone0",
      "ip route del 172.16.0.0/12 dev vone0", "ip route del 10.1.0.0/16 dev vone0",
      "ip route del 203.0.113.7/32",       "ip addr del 10.8.0.5/24 dev vone0",
  };
  (*td)();
  EXPECT_EQ(rec.Take(), undo);
  (*td)();
  // A second call issues the same deletions again, so the teardown keeps no record of having run.
  EXPECT_EQ(rec.Take(), undo);
}

TEST(VoneRouteApply, OptionalStepsLeftOut) {
  struct Case {
    const char* Name;
    std::function<void(Config&, Recorder&)> Setup;
    Lines Want;
  } cases[] = {
      {"no gateway, no MTU, no DNS", [](Config&, Recorder&) {}, {"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 up"}},
      {"DNS but no resolvectl", [](Config& c, Recorder&) { c.DNS = {Ip("10.0.0.53")}; },
       {"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 up"}},
      {"resolvectl but only IPv6 servers",
       [](Config& c, Recorder& r) {
         c.DNS = {Ip("2001:db8::53")};
         r.OnPath = {"resolvectl"};
       },
       {"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 up"}},
      {"IPv6 gateway: no bypass, no query", [](Config& c, Recorder&) { c.GatewayIP = Ip("2001:db8::1"); },
       {"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 up"}},
      {"gateway on a connected network",
       [](Config& c, Recorder& r) {
         c.GatewayIP = Ip("198.18.0.9");
         // With no via in the answer the gateway is reachable on the link itself, so the bypass
         // names only the device.
         r.RouteGet = std::string("198.18.0.9 dev eth0 src 198.18.0.2 uid 0\n");
       },
       {"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 up", "ip route get 198.18.0.9",
        "ip route add 198.18.0.9/32 dev eth0"}},
      {"gateway path unknown",
       [](Config& c, Recorder&) { c.GatewayIP = Ip("198.18.0.9"); },
       {"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 up", "ip route get 198.18.0.9",
        "ip route add 198.18.0.9/32"}},
  };
  // A fresh Recorder per case keeps each Take to that case's commands: without an MTU there is no
  // mtu command, DNS needs both resolvectl on the path and at least one IPv4 server, an IPv6
  // gateway gets neither a route query nor a bypass, and with no route-get answer the bypass is
  // added with neither via nor dev.
  for (auto& c : cases) {
    Recorder rec;
    Config cfg = Base();
    c.Setup(cfg, rec);
    ASSERT_TRUE(vone::route::Apply(cfg)) << c.Name;
    EXPECT_EQ(rec.Take(), c.Want) << c.Name;
  }
}

TEST(VoneRouteApply, FailuresAndTheirUndo) {
  {  // Address and routes already there: tolerated, and the teardown removes none of them.
     // A failing bypass route is ignored and leaves nothing to undo either.
    Recorder rec;
    // Every add fails with File exists except the bypass, which fails with a different error;
    // Apply must still succeed.
    rec.Fail = [](const std::string& l) {
      if (l == "ip route add 198.18.0.9/32 via 198.18.0.1 dev eth0") return rt::Error("Network is unreachable");
      return l.find(" add ") != std::string::npos ? rt::Error("RTNETLINK answers: File exists") : rt::Error();
    };
    // The route query itself succeeds, so the bypass command is built with via and dev before it
    // fails.
    rec.RouteGet = std::string("198.18.0.9 via 198.18.0.1 dev eth0\n");
    Config cfg = Base();
    cfg.GatewayIP = Ip("198.18.0.9");
    cfg.Routes = {R("10.1.0.0", "255.255.0.0")};
    auto td = vone::route::Apply(cfg);
    ASSERT_TRUE(td) << td.error().message();
    // Discards the apply-phase lines so that the next Take holds only the teardown's commands; an
    // empty result means nothing that already existed gets deleted.
    rec.Take();
    (*td)();
    EXPECT_EQ(rec.Take(), Lines{});
  }
  {  // A failing address add is returned at once; an MTU failure is fatal even when it says
     // "exists", and takes the address out again.
    Recorder rec;
    rec.Fail = [](const std::string& l) { return rt::has_prefix(l, "ip addr add") ? rt::Error("Permission denied") : rt::Error(); };
    auto r = vone::route::Apply(Base());
    ASSERT_FALSE(r);
    // Nothing was added before the first command failed, so no undo command follows it.
    EXPECT_EQ(rec.Take(), Lines{"ip addr add 10.8.0.5/24 dev vone0"});
    rec.Fail = [](const std::string& l) { return l.find(" mtu ") != std::string::npos ? rt::Error("File exists") : rt::Error(); };
    Config cfg = Base();
    cfg.MTU = 1300;
    ASSERT_FALSE(vone::route::Apply(cfg));
    EXPECT_EQ(rec.Take(),
              (Lines{"ip addr add 10.8.0.5/24 dev vone0", "ip link set dev vone0 mtu 1300", "ip addr del 10.8.0.5/24 dev vone0"}));
  }
  {  // A failing tunnel route undoes the routes before it, the bypass and the address.
    Recorder rec;
    rec.OnPath = {"resolvectl"};
    // Only the second tunnel route fails, so the third route and the DNS step are never attempted.
    rec.Fail = [](const std::string& l) { return l == "ip route add 172.16.0.0/12 dev vone0" ? rt::Error("Invalid argument") : rt::Error(); };
    Config cfg = Base();
    cfg.GatewayIP = Ip("198.18.0.9");
    cfg.DNS = {Ip("10.0.0.53")};
    cfg.Routes = {R("10.0.0.0", "255.0.0.0"), R("172.16.0.0", "255.240.0.0"), R("192.168.0.0", "255.255.0.0")};
    auto r = vone::route::Apply(cfg);
    ASSERT_FALSE(r);
    // The error text joins the command line, the exit status the Recorder reports and the tool's
    // message with colons.
    EXPECT_EQ(r.error().message(), "ip route add 172.16.0.0/12 dev vone0: exit status 2: Invalid argument");
    Lines got = rec.Take();
    EXPECT_EQ(Lines(got.end() - 4, got.end()),
              (Lines{"ip route add 172.16.0.0/12 dev vone0", "ip route del 10.0.0.0/8 dev vone0", "ip route del 198.18.0.9/32",
                     "ip addr del 10.8.0.5/24 dev vone0"}));
  }
}

// The real thing: `ip` in a private namespace with a TUN device and an uplink, on an address
// of the namespace's own test network for the interface `name`.
Config RealConfig(const std::string& name) {
  Config cfg;
  cfg.Interface = name;
  cfg.LocalIP = Ip("198.18.100.6");
  cfg.Netmask = Ip("255.255.255.0");
  cfg.GatewayIP = Ip("198.19.5.5");
  return cfg;
}

TEST(VoneRouteRealIP, ApplyAndTeardownInANamespace) {
  TW_ENTER_NETNS(ns);
  std::string why;
  ASSERT_TRUE(testns::Uplink("twup0", "198.18.0.2/24", "198.18.0.1", &why)) << why;
  auto dev = vone::tun::Open("", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  std::string name = (*dev)->Name();
  // The name must be vone0 because the expected route texts below spell it out.
  ASSERT_EQ(name, "vone0");
  // The teardown leaves the interface up with its MTU (closing the device removes it);
  // start from that state so that "as before" compares exactly, then move the MTU away.
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", name, "mtu", "1280", "up"}), "");

  testns::RealIpOnly cmds;
  Config cfg = RealConfig(name);
  cfg.MTU = 1280;
  cfg.Routes = {R("198.18.130.1", "255.255.240.0"), R("198.18.128.0", "255.255.240.0"), R("198.19.64.0", "255.255.192.0")};
  cfg.FullTunnel = true;
  cfg.DNS = {Ip("198.18.100.53")};

  // First on a bare interface, then on one that already has the address and one of the
  // routes: what was there before stays after the teardown.
  for (bool preset : {false, true}) {
    SCOPED_TRACE(preset ? "address and a route already there" : "bare interface");
    if (preset) {
      ASSERT_EQ(testns::Sh({"ip", "addr", "add", "198.18.100.6/24", "dev", name}), "");
      // This route is one that Apply also adds; its File exists is tolerated, and the teardown
      // must leave it in place.
      ASSERT_EQ(testns::Sh({"ip", "route", "add", "198.19.64.0/18", "dev", name}), "");
    }
    // The snapshot is taken at MTU 1280; moving to 1400 afterwards checks that Apply really sets
    // the MTU, and since the teardown leaves Apply's 1280 in place, the state matches the snapshot
    // again.
    std::string before = testns::Tables();
    ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", name, "mtu", "1400"}), "");
    // The resolver call is recorded, not run; clearing it lets each pass check only its own call.
    cmds.Resolver.clear();
    auto td = vone::route::Apply(cfg);
    ASSERT_TRUE(td) << td.error().message();

    std::string addr = testns::Sh({"ip", "addr", "show", "dev", name});
    EXPECT_NE(addr.find("inet 198.18.100.6/24"), std::string::npos) << addr;
    EXPECT_NE(addr.find("mtu 1280"), std::string::npos) << addr;
    std::string routes = testns::Sh({"ip", "route"});
    for (std::string want : {"0.0.0.0/1 dev vone0", "128.0.0.0/1 dev vone0", "198.18.128.0/20 dev vone0",
                             "198.19.64.0/18 dev vone0", "198.19.5.5 via 198.18.0.1 dev twup0",
                             "default via 198.18.0.1 dev twup0"})
      EXPECT_NE(routes.find(want), std::string::npos) << want << " missing from:\n" << routes;
    // The gateway's traffic leaves outside the tunnel, everything else goes into it.
    EXPECT_EQ(netcfg::DefaultRouteFor("198.19.5.5").Dev, "twup0");
    EXPECT_EQ(netcfg::DefaultRouteFor("203.0.113.1").Dev, "vone0");
    EXPECT_EQ(cmds.Resolver, Lines{"resolvectl dns vone0 198.18.100.53"});

    (*td)();
    EXPECT_EQ(testns::Tables(), before);
    (*td)();
    // A second teardown must change nothing.
    EXPECT_EQ(testns::Tables(), before);
  }

  // A failure part-way (the kernel refuses an MTU below the IPv4 minimum, after the address
  // went in) leaves nothing behind either.
  ASSERT_EQ(testns::Sh({"ip", "addr", "del", "198.18.100.6/24", "dev", name}), "");
  // The address was removed first so that the snapshot shows a bare interface; Apply's address add
  // then succeeds, and only its undo can bring this state back.
  std::string before = testns::Tables();
  cfg.MTU = 60;
  auto r = vone::route::Apply(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::has_prefix(r.error().message(), "ip link set dev vone0 mtu 60: ")) << r.error().message();
  EXPECT_EQ(testns::Tables(), before);
}

}  // namespace
