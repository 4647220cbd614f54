/*
 * Opens TUN devices inside a private namespace and checks the default names, the MTU and the
 * creation errors. The first device stays open, so the second gets the next name, vone1, and an
 * MTU of 0 yields 1300.
 */
#include "vone/tun/tun.hpp"

#include <gtest/gtest.h>

#include "tests/pkg/netcfg/netns.hpp"

namespace {

TEST(VoneTun, OpenNamesMTUAndErrors) {
  TW_ENTER_NETNS(ns);
  auto a = vone::tun::Open("", 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Name(), "vone0");
  EXPECT_EQ((*a)->MTU().value_or(-1), 1300);
  auto b = vone::tun::Open("", 1400);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->Name(), "vone1");
  EXPECT_EQ((*b)->MTU().value_or(-1), 1400);

  auto bad = vone::tun::Open("a-name-far-too-long", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tun: create \"a-name-far-too-long\": interface name too long");
  // A name that is taken by another kind of link.
  ASSERT_EQ(testns::Sh({"ip", "link", "add", "vonetaken", "type", "veth", "peer", "name", "vonetakenp"}), "");
  // The name already belongs to a veth link, so creating a TUN device under it fails.
  auto taken = vone::tun::Open("vonetaken", 0);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("tun: create \"vonetaken\": ")) << taken.error().message();
}

}  // namespace
