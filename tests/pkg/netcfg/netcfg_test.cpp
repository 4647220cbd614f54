/*
 * Tests the network configuration helpers: spotting "already exists" errors, reading route lookup
 * output, validating prefixes, addresses and domain names, and turning masks into bit counts. The
 * command runners are exercised against real programs, including the exact shape of their error
 * texts. They are also tested through a scoped replacement table, which must be put back when its
 * scope ends. The last test enters a private network namespace with one uplink and asks the kernel
 * which route it would choose.
 */
#include <gtest/gtest.h>

#include "pkg/netcfg/netcfg.hpp"
#include "tests/pkg/netcfg/netns.hpp"

namespace {

// Several wordings of "exists" count, in any letter case, as "Object Already Exists" shows; an
// empty Error never counts.
TEST(NetcfgIsExistsErr, MatchesTheKernelAndToolTexts) {
  struct Case {
    const char* Text;
    bool Want;
  } cases[] = {
      {"ip addr add 10.0.0.2/24 dev tw0: exit status 2: RTNETLINK answers: File exists", true},
      {"Error: ipv4: Address already assigned.", true},
      {"Object Already Exists", true},
      {"resolvconf: record already exists", true},
      {"netlink: EEXIST", true},
      {"ip link set dev tw0 up: exit status 1: Cannot find device \"tw0\"", false},
      {"RTNETLINK answers: Network is unreachable", false},
  };
  for (auto& c : cases) EXPECT_EQ(netcfg::IsExistsErr(rt::Error(c.Text)), c.Want) << c.Text;
  EXPECT_FALSE(netcfg::IsExistsErr(rt::Error()));
  // The text of a wrapping layer counts as well as the cause's.
  EXPECT_TRUE(netcfg::IsExistsErr(rt::wrap(rt::Error("File exists"), "route: add")));
}

// The last via and the last dev win; a via followed by something that is not an address clears
// Via, as in the "via bogus" and "via nonsense" rows; a bare "dev" with no name gives nothing.
TEST(NetcfgParseRouteGet, TakesDeviceAndNextHop) {
  struct Case {
    const char* Out;
    const char* Via;
    const char* Dev;
  } cases[] = {
      {"203.0.113.7 via 192.168.1.1 dev wlan0 src 192.168.1.20 uid 1000 \n    cache \n", "192.168.1.1", "wlan0"},
      {"198.18.0.9 dev eth0 src 198.18.0.2 uid 0 \n    cache \n", "", "eth0"},
      {"local 127.0.0.1 dev lo table local src 127.0.0.1 uid 0", "", "lo"},
      {"10.0.0.1 via bogus dev eth1", "", "eth1"},
      {"10.0.0.1 via 10.0.0.254 dev a via 10.0.0.253 dev b", "10.0.0.253", "b"},
      {"10.0.0.1 via 10.0.0.254 dev a via nonsense", "", "a"},
      {"2001:db8::1 via fe80::1 dev eth0 proto ra", "fe80::1", "eth0"},
      {"dev", "", ""},
      {"", "", ""},
  };
  for (auto& c : cases) {
    auto p = netcfg::ParseRouteGet(c.Out);
    EXPECT_EQ(p.Via, c.Via) << c.Out;
    EXPECT_EQ(p.Dev, c.Dev) << c.Out;
  }
}

// Leading zeros, signs, trailing words, scope suffixes and out-of-range lengths are refused; a
// dotted mask counts only when contiguous; a bare IPv4 address also passes the domain check, while
// "default" is a domain but not a prefix.
TEST(NetcfgValidate, PrefixesAddressesAndDomains) {
  struct Case {
    const char* S;
    bool V4prefix, V6prefix, Domain;
  } cases[] = {
      {"10.0.0.0/8", true, false, false},
      {"10.1.2.3", true, false, true},
      {"0.0.0.0/0", true, false, false},
      {"192.168.0.0/255.255.0.0", true, false, false},
      {"192.168.0.0/255.0.255.0", false, false, false},
      {"10.0.0.0/33", false, false, false},
      {"10.0.0.0/", false, false, false},
      {"10.0.0.0/-1", false, false, false},
      {"10.0.0.0/8 dev eth0", false, false, false},
      {"010.0.0.0/8", false, false, false},
      {"-10.0.0.0/8", false, false, false},
      {"default", false, false, true},
      {"2001:db8::/32", false, true, false},
      {"2001:db8::1", false, true, false},
      {"::/0", false, true, false},
      {"2001:db8::/129", false, false, false},
      {"fe80::1%eth0", false, false, false},
      {"corp.example", false, false, true},
      {"corp.example.", false, false, true},
      {"a-b.c0.example", false, false, true},
      {"-corp.example", false, false, false},
      {"corp.-x.example", false, false, false},
      {"corp..example", false, false, false},
      {".corp.example", false, false, false},
      {"corp_example", false, false, false},
      {"corp example", false, false, false},
      {"--help", false, false, false},
      {"", false, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(netcfg::IsIPv4Prefix(c.S), c.V4prefix) << c.S;
    EXPECT_EQ(netcfg::IsIPv6Prefix(c.S), c.V6prefix) << c.S;
    EXPECT_EQ(netcfg::IsDomainName(c.S), c.Domain) << c.S;
  }
  // A single label may hold 63 characters, but not 64.
  EXPECT_TRUE(netcfg::IsDomainName(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(netcfg::IsDomainName(std::string(64, 'a') + ".example"));
  // Builds a name from ten-character labels and cuts it to 253 characters, the longest accepted;
  // one more character is refused.
  std::string long_name;
  while (long_name.size() < 260) long_name += "abcdefghi.";
  long_name.resize(253);
  EXPECT_TRUE(netcfg::IsDomainName(long_name));
  EXPECT_FALSE(netcfg::IsDomainName(long_name + "x"));

  EXPECT_TRUE(netcfg::IsIPv4Address("198.18.0.1"));
  EXPECT_FALSE(netcfg::IsIPv4Address("198.18.0.1/32"));
  EXPECT_TRUE(netcfg::IsIPv6Address("2001:db8::53"));
  EXPECT_FALSE(netcfg::IsIPv6Address("198.18.0.1"));
  // NormalizeIp returns the canonical lowercase, compressed text, or an empty string for anything
  // that does not parse.
  EXPECT_EQ(netcfg::NormalizeIp("2001:DB8:0::1"), "2001:db8::1");
  EXPECT_EQ(netcfg::NormalizeIp("nope"), "");
}

TEST(NetcfgMaskBits, ContiguousIPv4MasksOnly) {
  struct Case {
    const char* Mask;
    std::optional<int> Bits;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"128.0.0.0", 1},          {"0.0.0.0", 0},
      {"::ffff:255.240.0.0", 12}, {"255.0.255.0", std::nullopt}, {"0.255.255.255", std::nullopt},
      {"255.255.255.1", std::nullopt}, {"ffff:ffff::", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(netcfg::MaskBits(*rt::IP::parse(c.Mask)), c.Bits) << c.Mask;
}

TEST(NetcfgCommands, RealProgramsAndErrorText) {
  // A program that fails: the text carries the command, the exit cause and the output.
  auto err = netcfg::Run("sh", {"-c", "echo '  oops  '; exit 3"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sh -c echo '  oops  '; exit 3: exit status 3: oops");
  EXPECT_EQ(err.cause().message(), "exit status 3");
  EXPECT_FALSE(netcfg::Run("true", {}));

  // RunOutput captures stdout and stderr together; on failure its error is only the exit status,
  // without the command or the output.
  auto out = netcfg::RunOutput("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\nerr\n");
  auto bad = netcfg::RunOutput("sh", {"-c", "echo out; exit 4"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 4");

  // A program that is not there fails to start, with the same shape of message.
  auto missing = netcfg::Run("tw-no-such-program-here", {"a", "b"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(rt::has_prefix(missing.message(), "tw-no-such-program-here a b: ")) << missing.message();

  // Standard input reaches the program whole.
  std::string big(200000, 'x');
  big += "\nend\n";
  EXPECT_FALSE(netcfg::RunInput("sh", {"-c", "test \"$(tail -n1)\" = end"}, big));
  auto in_err = netcfg::RunInput("sh", {"-c", "cat; exit 1"}, "nameserver 198.18.0.53\n");
  ASSERT_TRUE(in_err);
  EXPECT_EQ(in_err.message(), "sh -c cat; exit 1: exit status 1: nameserver 198.18.0.53");

  EXPECT_TRUE(netcfg::LookPath("sh"));
  EXPECT_FALSE(netcfg::LookPath("tw-no-such-program-here"));
}

TEST(NetcfgCommands, ScopedReplacementIsRestored) {
  std::vector<std::string> seen;
  {
    // Only Run is replaced; LookPath is left unset and, as the check below shows, keeps its real
    // behaviour under the scope.
    netcfg::Commands only_run;
    only_run.Run = [&](const std::string& p, const netcfg::Args& a) {
      seen.push_back(p + " " + a.at(0));
      return rt::Error();
    };
    netcfg::ScopedCommands fake(std::move(only_run));
    EXPECT_FALSE(netcfg::Run("tw-no-such-program-here", {"x"}));
    // Members left unset keep working as before.
    EXPECT_TRUE(netcfg::LookPath("sh"));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"tw-no-such-program-here x"});
  // Once the scope ends the real runner is back, so the missing program fails again.
  EXPECT_TRUE(netcfg::Run("tw-no-such-program-here", {"x"}));
}

TEST(NetcfgDefaultRouteFor, AsksTheKernelInANamespace) {
  TW_ENTER_NETNS(ns);
  ASSERT_TRUE(testns::Uplink("twd0", "198.18.0.2/24", "198.18.0.1"));

  // An address outside the /24 goes through the gateway; one inside it is on-link, so its Via is
  // empty.
  auto remote = netcfg::DefaultRouteFor("198.19.7.7");
  EXPECT_EQ(remote.Via, "198.18.0.1");
  EXPECT_EQ(remote.Dev, "twd0");
  auto onlink = netcfg::DefaultRouteFor("198.18.0.9");
  EXPECT_EQ(onlink.Via, "");
  EXPECT_EQ(onlink.Dev, "twd0");
  // Unroutable (no IPv6 default here) and nonsense both give nothing.
  auto none = netcfg::DefaultRouteFor("2001:db8::1");
  EXPECT_EQ(none.Via, "");
  EXPECT_EQ(none.Dev, "");
  auto junk = netcfg::DefaultRouteFor("not-an-address");
  EXPECT_EQ(junk.Dev, "");
}

}  // namespace
