/*
 * Tests the tunnel-mode helpers and the kernel-side interface setup inside a private network
 * namespace. Table-driven cases check mode normalization, the TUN choice and mask-to-prefix
 * conversion. The fixture cases open a real TUN device, call ConfigureInterface and
 * ConfigureFullTunnel, and read the results back through `ip`. Each configure call returns a
 * teardown callable; the tests run the teardowns and compare the routing tables against a snapshot
 * taken before the setup.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dptech/sslvpn/interface.hpp"
#include "pkg/netcfg/netcfg.hpp"
#include "pkg/tun/tun.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/files.hpp"

namespace dptech::sslvpn {
namespace {

using Mask = std::array<uint8_t, 4>;

rt::IP Ip(const char* s) { return *rt::IP::parse(s); }
rt::Prefix Pfx(const char* s) { return *rt::Prefix::parse(s); }

TEST(TunnelMode, NormalizeAndResolve) {
  struct Case {
    const char* Mode;
    const char* Name;
    bool Full;
    const char* Normal;
    TunChoice Want;
  };
  // Only the "tun" mode keeps a device name and the full-tunnel flag: an empty name falls back to
  // DefaultTunName, and every other mode gives an empty name and FullTunnel false. Unknown modes
  // such as "kernel", and the empty string, normalize to "auto".
  const Case cases[] = {
      {" TUN ", "", true, "tun", {DefaultTunName, true}},
      {"tun", "  vpn7 ", false, "tun", {"vpn7", false}},
      {"Userspace", "vpn7", true, "userspace", {"", false}},
      {"auto", "vpn7", true, "auto", {"", false}},
      {"kernel", "", true, "auto", {"", false}},
      {"", "", false, "auto", {"", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTunMode(c.Mode), c.Normal) << c.Mode;
    auto got = ResolveTun(c.Mode, c.Name, c.Full);
    EXPECT_EQ(got.TunName, c.Want.TunName) << c.Mode;
    EXPECT_EQ(got.FullTunnel, c.Want.FullTunnel) << c.Mode;
  }
}

TEST(TunnelMode, PrefixLengthOfMasks) {
  const std::pair<Mask, int> cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},
      {{255, 128, 0, 0}, 9},    {{255, 0, 255, 0}, 0},      {{0, 255, 255, 255}, 0},
  };
  for (const auto& [mask, want] : cases) EXPECT_EQ(PrefixLength(mask), want) << int(mask[1]);
}

// The real thing: `ip` in a private namespace, a TUN interface and an uplink with a
// default route.
class TunnelInterface : public ::testing::Test {
 protected:
  static std::string Routes() { return testns::Sh({"ip", "route"}); }
  // On failure it records a non-fatal expectation and returns nullptr, so each caller must ASSERT
  // on the pointer before using the device.
  static std::unique_ptr<tun::Device> OpenTun() {
    auto dev = tun::Open(tun::Family{"", 0, "", true}, "dptw0", -1);
    EXPECT_TRUE(dev) << dev.error().message();
    return dev ? std::move(*dev) : nullptr;
  }
};

TEST_F(TunnelInterface, SplitAndFullTunnelRoutesComeAndGo) {
  TW_ENTER_NETNS(ns);
  std::string why;
  ASSERT_TRUE(testns::Uplink("dpup0", "198.18.0.2/24", "198.18.0.1", &why)) << why;
  auto dev = OpenTun();
  ASSERT_TRUE(dev);
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", "dptw0", "mtu", "1400", "up"}), "");
  // Snapshot taken after the uplink and the device exist but before any configuration, so it is
  // the state both teardown rounds must restore.
  std::string before = testns::Tables();

  std::vector<std::string> log;
  rt::Logf logf = [&](const std::string& l) { log.push_back(l); };
  // 198.18.64.0/8 has host bits set: the kernel refuses it, which costs only that route.
  std::vector<rt::Prefix> routes = {Pfx("198.19.64.0/18"), Pfx("198.18.64.0/8"), Pfx("198.19.128.0/24")};
  auto split = ConfigureInterface("dptw0", Ip("198.18.100.6"), Mask{255, 255, 255, 0}, routes, logf);
  ASSERT_TRUE(split) << split.error().message();
  // The full tunnel adds two /1 halves that together cover all of IPv4. It also pins the gateway's
  // host route through the uplink, so the tunnel's own datagrams do not loop into dptw0.
  auto full = ConfigureFullTunnel("dptw0", Ip("198.19.5.5"));
  ASSERT_TRUE(full) << full.error().message();

  std::string addr = testns::Sh({"ip", "addr", "show", "dev", "dptw0"});
  EXPECT_NE(addr.find("inet 198.18.100.6/24"), std::string::npos) << addr;
  std::string r = Routes();
  for (std::string want : {"0.0.0.0/1 dev dptw0", "128.0.0.0/1 dev dptw0", "198.19.64.0/18 dev dptw0",
                           "198.19.128.0/24 dev dptw0", "198.19.5.5 via 198.18.0.1 dev dpup0"})
    EXPECT_NE(r.find(want), std::string::npos) << want << " missing from:\n" << r;
  EXPECT_EQ(netcfg::DefaultRouteFor("198.19.5.5").Dev, "dpup0");
  // Both /1 routes are more specific than the uplink's /0 default, so any address except the
  // pinned gateway now resolves to dptw0.
  EXPECT_EQ(netcfg::DefaultRouteFor("203.0.113.1").Dev, "dptw0");
  std::string text;
  for (auto& l : log) text += l;
  // The refused prefix is logged once as a warning and does not make ConfigureInterface fail.
  EXPECT_EQ(testsupport::CountLinesWith(text, "[!] Warning: failed to add route 198.18.64.0/8"), 1u) << text;
  EXPECT_NE(text.find("[+] Configuring interface dptw0 with IP 198.18.100.6/24\n"), std::string::npos) << text;

  (*full)();
  (*split)();
  // The full-tunnel teardown runs before the split one, so routes are removed before the interface
  // address they depend on.
  EXPECT_EQ(testns::Tables(), before);
  (*full)();
  (*split)();
  // Running both teardowns a second time must change nothing.
  EXPECT_EQ(testns::Tables(), before);
}

TEST_F(TunnelInterface, FailuresLeaveTheTablesAsTheyWere) {
  TW_ENTER_NETNS(ns);
  auto dev = OpenTun();
  ASSERT_TRUE(dev);
  // No way to the gateway at all: its pin cannot go in, and neither does anything else.
  std::string bare = testns::Tables();
  // With no uplink there is no route to the gateway, so the pin fails first and nothing else is
  // added.
  auto full = ConfigureFullTunnel("dptw0", Ip("198.19.5.5"));
  ASSERT_FALSE(full);
  // rfind with position 0 only matches at the start, so this checks a message prefix.
  EXPECT_EQ(full.error().message().rfind("full tunnel: add gateway bypass route 198.19.5.5/32: ip route add 198.19.5.5/32", 0), 0u)
      << full.error().message();
  EXPECT_EQ(testns::Tables(), bare);

  std::string why;
  ASSERT_TRUE(testns::Uplink("dpup0", "198.18.0.2/24", "198.18.0.1", &why)) << why;
  std::string before = testns::Tables();
  struct Case {
    std::optional<rt::IP> Gateway;
    std::string Dev;
    std::string Want;  // start of the message
  };
  // A missing address and an IPv6 address are rejected alike: the gateway must be a known IPv4
  // address.
  const Case cases[] = {
      {std::nullopt, "dptw0", "full tunnel: gateway address is unknown"},
      {Ip("2001:db8::1"), "dptw0", "full tunnel: gateway address is unknown"},
      // The pin goes in, the first half fails on a missing interface: the pin comes out.
      {Ip("198.19.5.5"), "nosuch0", "add 0.0.0.0/1 dev nosuch0: "},
  };
  for (const auto& c : cases) {
    auto got = ConfigureFullTunnel(c.Dev, c.Gateway);
    ASSERT_FALSE(got) << c.Want;
    EXPECT_EQ(got.error().message().rfind(c.Want, 0), 0u) << got.error().message();
    EXPECT_EQ(testns::Tables(), before) << c.Want;
  }

  // An empty route list still fails, at the address step, before any route is touched.
  auto none = ConfigureInterface("nosuch0", Ip("198.18.100.6"), Mask{255, 255, 255, 0}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("failed to assign IP to TUN interface: ", 0), 0u) << none.error().message();
  EXPECT_EQ(testns::Tables(), before);
}

// An address already on the interface counts as assigned and stays after the teardown; so
// does a split route that was there before.
TEST_F(TunnelInterface, WhatWasThereBeforeStays) {
  TW_ENTER_NETNS(ns);
  auto dev = OpenTun();
  ASSERT_TRUE(dev);
  ASSERT_EQ(testns::Sh({"ip", "link", "set", "dev", "dptw0", "mtu", "1400", "up"}), "");
  ASSERT_EQ(testns::Sh({"ip", "addr", "add", "198.18.100.6/24", "dev", "dptw0"}), "");
  ASSERT_EQ(testns::Sh({"ip", "route", "add", "198.19.64.0/18", "dev", "dptw0"}), "");
  std::string preset = testns::Tables();
  std::vector<rt::Prefix> routes = {Pfx("198.19.64.0/18"), Pfx("198.19.128.0/24")};
  auto again = ConfigureInterface("dptw0", Ip("198.18.100.6"), Mask{255, 255, 255, 0}, routes);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(Routes().find("198.19.128.0/24 dev dptw0"), std::string::npos);
  (*again)();
  // The teardown removes only what this call added, so the preset address and route remain.
  EXPECT_EQ(testns::Tables(), preset);
}

}  // namespace
}  // namespace dptech::sslvpn
