// Looking the gateway's name up against a name server of the test's own on loopback.
#include "pkg/gateway/resolver.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/name_server.hpp"

namespace {

using namespace std::chrono_literals;

gateway::Address Named(const char* host) {
  auto a = gateway::Parse(host, gateway::PortRule::Default443);
  EXPECT_TRUE(a);
  return *a;
}

TEST(GatewayResolve, NamesLiteralsAndFailures) {
  testsupport::NameServer ns({{"gw.test", "198.18.7.1"}}, 100ms);
  gateway::ScopedNameServers use(ns.Address());

  // A late answer is still the answer.
  auto a = Named("gw.test");
  ASSERT_TRUE(gateway::Resolve(rt::Context::background(), a)) << ns.Questions();
  ASSERT_EQ(a.IPs.size(), 1u);
  EXPECT_EQ(a.DialAddress(), "198.18.7.1:443");
  EXPECT_EQ(a.WebPin(), "gw.test:443:198.18.7.1");

  // A literal asks nobody.
  int asked = ns.Questions();
  auto lit = Named("198.18.7.2");
  ASSERT_TRUE(gateway::Resolve(rt::Context::background(), lit));
  EXPECT_EQ(lit.DialAddress(), "198.18.7.2:443");
  EXPECT_EQ(ns.Questions(), asked);
  // The hosts file answers before any server.
  auto local = Named("localhost");
  ASSERT_TRUE(gateway::Resolve(rt::Context::background(), local));
  EXPECT_EQ(local.IPv4()->text(), "127.0.0.1");
  EXPECT_EQ(ns.Questions(), asked);

  // A name the server does not know, and one it never answers in time.
  auto unknown = Named("nowhere.test");
  auto r = gateway::Resolve(rt::Context::background(), unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("gateway: lookup nowhere.test: ")) << r.error().message();
  EXPECT_TRUE(unknown.IPs.empty());
  auto slow = Named("gw.test");
  r = gateway::Resolve(rt::Context::background(), slow, 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("gateway: lookup gw.test: ")) << r.error().message();
}

// Ending the context ends a lookup the server sits on, long before the answer would come.
TEST(GatewayResolve, EndsWithItsContext) {
  testsupport::NameServer ns({{"slow.test", "198.18.7.1"}}, 5s);
  gateway::ScopedNameServers use(ns.Address());
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto a = Named("slow.test");
  auto start = rt::Clock::now();
  auto r = gateway::Resolve(ctx, a);
  auto took = rt::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::is(r.error(), rt::ErrCanceled)) << r.error().message();
  EXPECT_LT(took, 2s) << "the lookup waited for the late answer";
  EXPECT_GE(ns.Questions(), 1);
}

}  // namespace
