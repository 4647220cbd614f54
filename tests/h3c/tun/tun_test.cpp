/*
 * Opens tun interfaces inside a test network namespace and checks naming, MTU, closing and the
 * error for an overlong name.
 */
#include "h3c/tun/tun.hpp"

#include <gtest/gtest.h>

#include "tests/pkg/netcfg/netns.hpp"

namespace {

TEST(H3cTun, OpenNamesAndMTU) {
  TW_ENTER_NETNS(ns);
  // An empty pattern and MTU 0 give inode0 with MTU 1400, and the next such open takes inode1; a
  // %d pattern numbers from 0.
  auto a = h3c::tun::Open("", 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Name(), "inode0");
  EXPECT_EQ((*a)->MTU().value_or(-1), 1400);
  auto b = h3c::tun::Open("", 0);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->Name(), "inode1");
  auto c = h3c::tun::Open("twtun%d", 1280);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Name(), "twtun0");
  EXPECT_NE(testns::Sh({"ip", "link", "show", "twtun0"}).find("mtu 1280"), std::string::npos);

  // Closing removes the interface.
  EXPECT_FALSE((*a)->Close());
  // A second Close also reports no error, and the name is cleared.
  EXPECT_FALSE((*a)->Close());
  EXPECT_EQ((*a)->Name(), "");
  EXPECT_EQ(testns::Sh({"ip", "link", "show", "inode0"}).rfind("ERROR", 0), 0u);

  auto bad = h3c::tun::Open("a-name-far-too-long", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tun: create \"a-name-far-too-long\": interface name too long");
}

}  // namespace
