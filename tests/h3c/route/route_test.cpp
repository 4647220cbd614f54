#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "h3c/route/route.hpp"
#include "h3c/tun/tun.hpp"
#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/pkg/netcfg/recorder.hpp"

namespace {

using h3c::route::Config;
using testns::Lines;

rt::IP Ip(const char* s) { return *rt::IP::parse(s); }

using testns::Recorder;

Config Base() {
  Config c;
  c.Interface = "inode0";
  c.IP = Ip("10.8.0.6");
  c.PrefixLen = 24;
  return c;
}

TEST(RouteDedupCIDRs, TrimsDropsRepeatsAndAddsHalves) {
  EXPECT_EQ(h3c::route::DedupCidRs({"10.0.0.0/8", "  10.0.0.0/8 ", "", "172.16.0.0/12"}, true),
            (Lines{"10.0.0.0/8", "172.16.0.0/12", "0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(h3c::route::DedupCidRs({"128.0.0.0/1", "10.0.0.0/8"}, true), (Lines{"128.0.0.0/1", "10.0.0.0/8", "0.0.0.0/1"}));
  EXPECT_EQ(h3c::route::DedupCidRs({" ", ""}, false), Lines{});
}

TEST(RouteApply, RejectsBadInputBeforeAnyCommand) {
  Recorder rec;
  struct Case {
    std::function<void(Config&)> Change;
    const char* Want;
  } cases[] = {
      {[](Config& c) { c.Interface.clear(); }, "route: Interface is required"},
      {[](Config& c) { c.IP.reset(); }, "route: LocalIP must be IPv4"},
      {[](Config& c) { c.IP = Ip("2001:db8::6"); }, "route: LocalIP must be IPv4"},
      {[](Config& c) { c.PrefixLen = 0; }, "route: invalid prefix length 0"},
      {[](Config& c) { c.PrefixLen = 33; }, "route: invalid prefix length 33"},
  };
  for (auto& c : cases) {
    Config cfg = Base();
    c.Change(cfg);
    auto r = h3c::route::Apply(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.Want);
  }
  EXPECT_EQ(rec.Take(), Lines{});
  // The mapped form of an IPv4 address is IPv4.
  Config mapped = Base();
  mapped.IP = Ip("::ffff:10.8.0.6");
  ASSERT_TRUE(h3c::route::Apply(mapped));
  EXPECT_EQ(rec.Take().at(0), "ip addr add 10.8.0.6/24 dev inode0");
}

TEST(RouteApply, CommandsInOrderAndTeardownInReverse) {
  Recorder rec;
  rec.RouteGet = std::string("203.0.113.7 via 192.168.1.1 dev wlan0 src 192.168.1.20 uid 1000 \n    cache \n");
  Config cfg = Base();
  cfg.MTU = 1400;
  cfg.IPv6Address = "2001:db8::6";
  cfg.IPv6PrefixLen = 64;
  cfg.GatewayIP = Ip("203.0.113.7");
  cfg.ExcludeRoutes = {" 192.168.50.0/24 ", ""};
  cfg.Routes = {"10.0.0.0/8", " 10.0.0.0/8 ", "", "172.16.0.0/12"};
  cfg.IPv6Routes = {"2001:db8:1::/48"};
  cfg.FullTunnel = true;
  auto td = h3c::route::Apply(cfg);
  ASSERT_TRUE(td) << td.error().message();
  EXPECT_EQ(rec.Take(), (Lines{
                            "ip addr add 10.8.0.6/24 dev inode0",
                            "ip -6 addr add 2001:db8::6/64 dev inode0",
                            "ip link set dev inode0 mtu 1400",
                            "ip link set dev inode0 up",
                            "ip route get 203.0.113.7",
                            "ip route add 203.0.113.7/32 via 192.168.1.1 dev wlan0",
                            "ip route add 192.168.50.0/24 via 192.168.1.1 dev wlan0",
                            "ip route add 10.0.0.0/8 dev inode0",
                            "ip route add 172.16.0.0/12 dev inode0",
                            "ip route add 0.0.0.0/1 dev inode0",
                            "ip route add 128.0.0.0/1 dev inode0",
                            "ip -6 route add 2001:db8:1::/48 dev inode0",
                        }));
  Lines undo = {
      "ip -6 route del 2001:db8:1::/48 dev inode0",
      "ip route del 128.0.0.0/1 dev inode0",
      "ip route del 0.0.0.0/1 dev inode0",
      "ip route del 172.16.0.0/12 dev inode0",
      "ip route del 10.0.0.0/8 dev inode0",
      "ip route del 192.168.50.0/24",
      "ip route del 203.0.113.7/32",
      "ip -6 addr del 2001:db8::6/64 dev inode0",
      "ip addr del 10.8.0.6/24 dev inode0",
  };
  (*td)();
  EXPECT_EQ(rec.Take(), undo);
  // A second teardown repeats the same commands (they fail harmlessly on a real system).
  (*td)();
  EXPECT_EQ(rec.Take(), undo);
}

TEST(RouteApply, BypassRouteShapes) {
  struct Case {
    std::optional<rt::IP> Gateway;
    rt::Result<std::string> RouteGet;
    Lines Want;
  } cases[] = {
      // Gateway on a directly connected network: no next hop.
      {Ip("198.18.0.9"), std::string("198.18.0.9 dev eth0 src 198.18.0.2 uid 0\n"),
       {"ip route get 198.18.0.9", "ip route add 198.18.0.9/32 dev eth0", "ip route add 198.19.0.0/16 dev eth0"}},
      // The query fails: neither next hop nor device.
      {Ip("198.18.0.9"), rt::fail(rt::Error("exit status 2")),
       {"ip route get 198.18.0.9", "ip route add 198.18.0.9/32", "ip route add 198.19.0.0/16"}},
      // No gateway address: exclude routes without via and dev, no query.
      {std::nullopt, std::string("unused"), {"ip route add 198.19.0.0/16"}},
      // An IPv6 gateway gets no /32 bypass, but its path still serves the exclude routes.
      {Ip("2001:db8::1"), std::string("2001:db8::1 via fe80::1 dev eth0 proto ra\n"),
       {"ip route get 2001:db8::1", "ip route add 198.19.0.0/16 via fe80::1 dev eth0"}},
  };
  for (auto& c : cases) {
    Recorder rec;
    rec.RouteGet = c.RouteGet;
    Config cfg = Base();
    cfg.GatewayIP = c.Gateway;
    cfg.ExcludeRoutes = {"198.19.0.0/16"};
    ASSERT_TRUE(h3c::route::Apply(cfg));
    Lines got = rec.Take();
    Lines bypass(got.begin() + 2, got.end());  // after addr add and link up
    EXPECT_EQ(bypass, c.Want);
  }
}

TEST(RouteApply, FailuresAndTheirUndo) {
  auto exists = [](const std::string& l) {
    return l.find(" add ") != std::string::npos && l.find("link") == std::string::npos ? rt::Error("RTNETLINK answers: File exists")
                                                                                       : rt::Error();
  };
  {  // Everything already there: tolerated, and the teardown removes none of it.
    Recorder rec;
    rec.Fail = exists;
    rec.RouteGet = std::string("198.18.0.9 via 198.18.0.1 dev eth0\n");
    Config cfg = Base();
    cfg.GatewayIP = Ip("198.18.0.9");
    cfg.IPv6Address = "2001:db8::6";
    cfg.IPv6PrefixLen = 64;
    cfg.Routes = {"10.0.0.0/8"};
    cfg.IPv6Routes = {"2001:db8:1::/48"};
    auto td = h3c::route::Apply(cfg);
    ASSERT_TRUE(td) << td.error().message();
    rec.Take();
    (*td)();
    EXPECT_EQ(rec.Take(), Lines{});
  }
  {  // "up" fails after the address went in: the address comes out again.
    Recorder rec;
    rec.Fail = [](const std::string& l) { return rt::has_suffix(l, " up") ? rt::Error("Cannot find device") : rt::Error(); };
    auto r = h3c::route::Apply(Base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ip link set dev inode0 up: exit status 2: Cannot find device");
    EXPECT_EQ(rec.Take(), (Lines{"ip addr add 10.8.0.6/24 dev inode0", "ip link set dev inode0 up",
                                 "ip addr del 10.8.0.6/24 dev inode0"}));
  }
  {  // An existing address is not ours: a later failure leaves it in place. MTU failures
     // are fatal even when the text says "exists".
    Recorder rec;
    rec.Fail = [](const std::string& l) {
      if (rt::has_prefix(l, "ip addr add")) return rt::Error("File exists");
      if (l.find(" mtu ") != std::string::npos) return rt::Error("File exists");
      return rt::Error();
    };
    Config cfg = Base();
    cfg.MTU = 1400;
    ASSERT_FALSE(h3c::route::Apply(cfg));
    EXPECT_EQ(rec.Take(), (Lines{"ip addr add 10.8.0.6/24 dev inode0", "ip link set dev inode0 mtu 1400"}));
  }
  {  // A failing tunnel route undoes the routes before it, the bypass and the address.
    Recorder rec;
    rec.Fail = [](const std::string& l) { return l == "ip route add 172.16.0.0/12 dev inode0" ? rt::Error("Invalid argument") : rt::Error(); };
    Config cfg = Base();
    cfg.ExcludeRoutes = {"198.19.0.0/16"};
    cfg.Routes = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
    auto r = h3c::route::Apply(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ip route add 172.16.0.0/12 dev inode0: exit status 2: Invalid argument");
    Lines got = rec.Take();
    EXPECT_EQ(Lines(got.end() - 3, got.end()),
              (Lines{"ip route del 10.0.0.0/8 dev inode0", "ip route del 198.19.0.0/16", "ip addr del 10.8.0.6/24 dev inode0"}));
  }
  {  // A failing bypass route is ignored and leaves no undo entry.
    Recorder rec;
    rec.Fail = [](const std::string& l) { return l == "ip route add 198.19.0.0/16" ? rt::Error("Network is unreachable") : rt::Error(); };
    Config cfg = Base();
    cfg.ExcludeRoutes = {"198.19.0.0/16"};
    auto td = h3c::route::Apply(cfg);
    ASSERT_TRUE(td);
    rec.Take();
    (*td)();
    EXPECT_EQ(rec.Take(), Lines{"ip addr del 10.8.0.6/24 dev inode0"});
  }
}

TEST(RouteApply, GatewayTextsThatAreNotAddressesOrDomainsAreSkipped) {
  Recorder rec;
  rec.OnPath = {"resolvectl"};
  Lines log;
  Config cfg = Base();
  cfg.Logf = [&](const std::string& l) { log.push_back(l); };
  cfg.Routes = {"10.0.0.0/8", "10.1.0.0/16 table 7", "--help", "default"};
  cfg.ExcludeRoutes = {"198.19.0.0/16;reboot", "198.19.0.0/16"};
  cfg.IPv6Address = "-x";
  cfg.IPv6PrefixLen = 64;
  cfg.IPv6Routes = {"2001:db8::/32", "2001:db8::/200"};
  cfg.IPv6DNS = {"2001:db8::53", "--set"};
  cfg.DomainRoutes = {"corp.example", "-corp.example", "a b.example"};
  ASSERT_TRUE(h3c::route::Apply(cfg));
  EXPECT_EQ(rec.Take(), (Lines{
                            "ip addr add 10.8.0.6/24 dev inode0",
                            "ip link set dev inode0 up",
                            "ip route add 198.19.0.0/16",
                            "ip route add 10.0.0.0/8 dev inode0",
                            "ip -6 route add 2001:db8::/32 dev inode0",
                            "resolvectl dns inode0 2001:db8::53",
                            "resolvectl domain inode0 ~corp.example",
                        }));
  EXPECT_EQ(log, (Lines{
                     "route: skipping invalid IPv6 address \"-x\"",
                     "route: skipping invalid exclude route \"198.19.0.0/16;reboot\"",
                     "route: skipping invalid route \"10.1.0.0/16 table 7\"",
                     "route: skipping invalid route \"--help\"",
                     "route: skipping invalid route \"default\"",
                     "route: skipping invalid IPv6 route \"2001:db8::/200\"",
                     "route: skipping invalid IPv6 DNS server \"--set\"",
                     "route: skipping invalid domain \"-corp.example\"",
                     "route: skipping invalid domain \"a b.example\"",
                 }));
}

TEST(RouteSetDNS, ResolverChoices) {
  Config cfg = Base();
  cfg.DNS = {Ip("10.0.0.53"), Ip("2001:db8::99"), Ip("10.0.0.54")};
  cfg.IPv6DNS = {"2001:db8::53"};
  cfg.DomainRoutes = {" .corp.example ", "lab.example", ".", ""};
  EXPECT_EQ(h3c::route::DnsServers(cfg), (Lines{"10.0.0.53", "10.0.0.54", "2001:db8::53"}));
  EXPECT_EQ(h3c::route::RoutingDomains(cfg.DomainRoutes), (Lines{"~corp.example", "~lab.example"}));

  {  // resolvectl wins when both are there; its settings need no undo.
    Recorder rec;
    rec.OnPath = {"resolvectl", "resolvconf"};
    auto undo = h3c::route::SetDns(cfg);
    EXPECT_FALSE(undo);
    EXPECT_EQ(rec.Take(), (Lines{"resolvectl dns inode0 10.0.0.53 10.0.0.54 2001:db8::53",
                                 "resolvectl domain inode0 ~corp.example ~lab.example"}));
  }
  {  // resolvectl failing does not matter.
    Recorder rec;
    rec.OnPath = {"resolvectl"};
    rec.Fail = [](const std::string&) { return rt::Error("no such interface"); };
    Config only_domains = Base();
    only_domains.DomainRoutes = {"corp.example"};
    EXPECT_FALSE(h3c::route::SetDns(only_domains));
    EXPECT_EQ(rec.Take(), Lines{"resolvectl domain inode0 ~corp.example"});
  }
  {  // resolvconf: the servers on standard input, a record named after the interface, and an
     // undo entry that deletes it. Domains have no place there.
    Recorder rec;
    rec.OnPath = {"resolvconf"};
    Config v4 = Base();
    v4.DNS = {Ip("10.0.0.53"), Ip("10.0.0.54")};
    v4.DomainRoutes = {"corp.example"};
    auto td = h3c::route::Apply(v4);
    ASSERT_TRUE(td);
    Lines got = rec.Take();
    EXPECT_EQ(got.back(), "resolvconf -a inode0.inode");
    EXPECT_EQ(rec.Inputs, Lines{"nameserver 10.0.0.53\nnameserver 10.0.0.54\n"});
    (*td)();
    EXPECT_EQ(rec.Take(), (Lines{"resolvconf -d inode0.inode", "ip addr del 10.8.0.6/24 dev inode0"}));
  }
  {  // resolvconf failing: no undo entry; resolvconf without servers: not run at all.
    Recorder rec;
    rec.OnPath = {"resolvconf"};
    rec.Fail = [](const std::string& l) { return rt::has_prefix(l, "resolvconf") ? rt::Error("boom") : rt::Error(); };
    Config v4 = Base();
    v4.DNS = {Ip("10.0.0.53")};
    EXPECT_FALSE(h3c::route::SetDns(v4));
    EXPECT_EQ(rec.Take(), Lines{"resolvconf -a inode0.inode"});
    Config none = Base();
    none.DomainRoutes = {"corp.example"};
    EXPECT_FALSE(h3c::route::SetDns(none));
    EXPECT_EQ(rec.Take(), Lines{});
  }
  {  // Neither tool: nothing changes.
    Recorder rec;
    EXPECT_FALSE(h3c::route::SetDns(cfg));
    EXPECT_EQ(rec.Take(), Lines{});
  }
}

// The real thing: `ip` in a private namespace with a TUN device and an uplink.
class RouteRealIP : public ::testing::Test {};

TEST_F(RouteRealIP, ApplyAndTeardownInANamespace) {
  TW_ENTER_NETNS(ns);
  std::string why;
  ASSERT_TRUE(testns::Uplink("twup0", "198.18.0.2/24", "198.18.0.1", &why)) << why;
  auto dev = h3c::tun::Open("", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  std::string name = (*dev)->Name();
  ASSERT_EQ(name, "inode0");
  // The teardown leaves the interface up with its MTU (closing the device removes it);
  // start from that state so that "as before" can be compared exactly.
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", name, "mtu", "1380", "up"}), "");
  std::string before = testns::Tables();
  // ... and then move the MTU away again, so that Apply has to set it.
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", name, "mtu", "1400"}), "");

  // DNS must never reach the host's resolver: those commands are recorded, `ip` runs for real.
  testns::RealIpOnly cmds;

  Config cfg;
  cfg.Interface = name;
  cfg.IP = Ip("198.18.100.6");
  cfg.PrefixLen = 24;
  cfg.MTU = 1380;
  cfg.IPv6Address = "2001:db8:100::6";
  cfg.IPv6PrefixLen = 64;
  cfg.GatewayIP = Ip("198.19.5.5");
  cfg.ExcludeRoutes = {"198.19.200.0/24"};
  cfg.Routes = {"198.18.128.0/20", " 198.18.128.0/20", "198.19.64.0/18"};
  cfg.IPv6Routes = {"2001:db8:200::/48"};
  cfg.FullTunnel = true;
  cfg.DNS = {Ip("198.18.100.53")};
  cfg.DomainRoutes = {".corp.example"};
  auto td = h3c::route::Apply(cfg);
  ASSERT_TRUE(td) << td.error().message();

  std::string addr = testns::Sh({"ip", "addr", "show", "dev", name});
  EXPECT_NE(addr.find("inet 198.18.100.6/24"), std::string::npos) << addr;
  EXPECT_NE(addr.find("inet6 2001:db8:100::6/64"), std::string::npos) << addr;
  EXPECT_NE(testns::Sh({"ip", "link", "show", "dev", name}).find("mtu 1380"), std::string::npos);
  EXPECT_NE(addr.find(",UP"), std::string::npos) << addr;
  std::string routes = testns::Sh({"ip", "route"});
  for (std::string want : {"0.0.0.0/1 dev inode0", "128.0.0.0/1 dev inode0", "198.18.128.0/20 dev inode0",
                           "198.19.64.0/18 dev inode0", "198.19.5.5 via 198.18.0.1 dev twup0",
                           "198.19.200.0/24 via 198.18.0.1 dev twup0", "default via 198.18.0.1 dev twup0"})
    EXPECT_NE(routes.find(want), std::string::npos) << want << " missing from:\n" << routes;
  EXPECT_NE(testns::Sh({"ip", "-6", "route"}).find("2001:db8:200::/48 dev inode0"), std::string::npos);
  // The kernel now sends the gateway's traffic outside the tunnel and the rest into it.
  EXPECT_EQ(netcfg::DefaultRouteFor("198.19.5.5").Dev, "twup0");
  EXPECT_EQ(netcfg::DefaultRouteFor("198.19.200.9").Dev, "twup0");
  EXPECT_EQ(netcfg::DefaultRouteFor("203.0.113.1").Dev, "inode0");
  EXPECT_EQ(cmds.Resolver, (Lines{"resolvectl dns inode0 198.18.100.53", "resolvectl domain inode0 ~corp.example"}));

  // A second Apply finds everything in place; its teardown has nothing of its own to remove
  // apart from what it could add again (nothing but DNS, which needs no undo).
  std::string applied = testns::Tables();
  auto td2 = h3c::route::Apply(cfg);
  ASSERT_TRUE(td2) << td2.error().message();
  EXPECT_EQ(testns::Tables(), applied);
  (*td2)();
  EXPECT_EQ(testns::Tables(), applied);

  (*td)();
  EXPECT_EQ(testns::Tables(), before);
  // Running it again fails quietly and changes nothing.
  (*td)();
  EXPECT_EQ(testns::Tables(), before);
}

TEST_F(RouteRealIP, FailedApplyLeavesNothingBehind) {
  TW_ENTER_NETNS(ns);
  auto dev = h3c::tun::Open("", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  std::string name = (*dev)->Name();
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", name, "up"}), "");
  // A route the kernel refuses: IPv6 on an interface whose IPv6 is switched off.
  ASSERT_EQ(testns::Sh({"sysctl", "-q", "-w", "net.ipv6.conf." + name + ".disable_ipv6=1"}), "");
  std::string before = testns::Tables();
  Config cfg;
  cfg.Interface = name;
  cfg.IP = Ip("198.18.100.6");
  cfg.PrefixLen = 24;
  cfg.MTU = 1400;
  cfg.Routes = {"198.18.128.0/20"};
  cfg.IPv6Routes = {"2001:db8:200::/48"};
  auto r = h3c::route::Apply(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::has_prefix(r.error().message(), "ip -6 route add 2001:db8:200::/48 dev inode0: exit status 2: "))
      << r.error().message();
  EXPECT_EQ(testns::Tables(), before);
}

}  // namespace
