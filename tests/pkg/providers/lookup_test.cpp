// A gateway given by a name that is slow to resolve: Connect returns at once (the lookup
// runs in the session's task, never on the caller's thread), and a Disconnect during the
// lookup ends the session promptly. The name is answered by the test's own name server on
// loopback, 5 s late.
#include <gtest/gtest.h>

#include <chrono>

#include "pkg/gateway/resolver.hpp"
#include "h3c/provider/provider.hpp"
#include "vone/provider/provider.hpp"
#include "vone/client/gateway.hpp"
#include "tests/support/name_server.hpp"
#include "tests/support/observer.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

TEST(GatewayLookup, ConnectReturnsAtOnceAndDisconnectEndsTheLookup) {
  constexpr auto answer_delay = 5s;
  testsupport::NameServer ns({{"slow.test", "198.18.9.1"}}, answer_delay);
  gateway::ScopedNameServers use(ns.Address());
  struct Row {
    const char* Family;
    std::shared_ptr<core::Provider> P;
  } rows[] = {
      {"h3c", std::make_shared<h3c::provider::Provider>(h3c::provider::LocalProxies{"127.0.0.1:0", "127.0.0.1:0"})},
      {"vone", std::make_shared<vone::provider::Provider>(::vone::client::GatewayDeps(),
                                                           vone::provider::LocalProxies{"127.0.0.1:0", "127.0.0.1:0"})},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.Family);
    int asked = ns.Questions();
    core::ConnectRequest req;
    req.Profile = row.P->DefaultProfile();
    req.Profile.Gateway = "slow.test:4433";
    req.Profile.Account = "alice";
    req.Profile.Fields["tun_mode"] = "userspace";
    req.Secret = "pw";
    req.Options = {{"route_proxy_enabled", "false"}};
    auto rec = std::make_shared<testsupport::ObserverRecorder>();

    auto start = rt::Clock::now();
    auto s = row.P->Connect(rt::Context::background(), req, rec);
    auto took = rt::Clock::now() - start;
    ASSERT_TRUE(s) << s.error().message();
    rec->Session = s->get();
    EXPECT_LT(took, answer_delay / 5) << "Connect waited for the lookup";
    ASSERT_TRUE(testsupport::Eventually([&] { return ns.Questions() > asked; }, 5s)) << "the lookup never started";

    auto stop = rt::Clock::now();
    (*s)->Disconnect();
    ASSERT_TRUE(rec->WaitEnd(answer_delay));
    EXPECT_LT(rt::Clock::now() - stop, answer_delay / 5) << "the session waited for the lookup";
    rec->Session = nullptr;
    auto states = rec->States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().first, core::StateDisconnected) << states.back().second;
  }
}

}  // namespace
