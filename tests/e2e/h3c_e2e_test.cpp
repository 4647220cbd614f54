// What only the H3C family does end to end (the behaviours every family has are the table
// in families_e2e_test.cpp): a refused cookie brings a new login, a network update in the
// middle of the session, the gateway's own words for a wrong password.
#include <chrono>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

ProfileSpec TunProfile() {
  ProfileSpec p;
  p.Fields = {{"insecure", "true"}, {"tun_mode", "tun"}, {"tun_name", TunName}};
  return p;
}

TEST_F(E2E, LogsInAgainWhenTheGatewayRefusesTheCookie) {
  StartGateway();
  WriteProfile();
  StartClient();
  WaitConnected();

  ASSERT_EQ(Ctl("expire"), "ok expired=1");
  ASSERT_EQ(Ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(WaitClientLine("session: reconnected on attempt 1", 30s)) << ClientOutput();
  auto out = ClientOutput();
  EXPECT_NE(out.find("session: attempt 1: re-handshake failed: "), std::string::npos) << out;
  EXPECT_TRUE(WaitEvent("tunnel refused cookie-unknown", 1s)) << GetEvents();
  EXPECT_EQ(CountLinesWith(GetEvents(), "login ok user=alice ip=198.18.0.10"), 2u) << GetEvents();
  ExpectTrafficFlows();
  EXPECT_EQ(CountLinesWith(ClientOutput(), "[state] "), 1u) << ClientOutput();

  // The logout carries the cookie of the second login, which the gateway knows.
  EXPECT_EQ(StopClient(), 0);
  EXPECT_TRUE(WaitEvent("logout user=alice ip=198.18.0.10", 5s)) << GetEvents();
}

TEST_F(E2E, AppliesANetworkUpdateInTheMiddleOfTheSession) {
  StartGateway();
  auto route_before = InNs({"ip", "route"}).output;
  WriteProfile(TunProfile());
  StartClient();
  WaitConnected();
  ASSERT_TRUE(WaitResolverCalls("resolvectl dns tw0 198.18.0.1\n")) << ResolverCalls();

  ASSERT_EQ(Ctl("update ROUTES=198.18.0.0/15,198.19.77.0/24 DNS=198.18.0.53"), "ok updated=1");
  ASSERT_TRUE(WaitClientLine(
      "session: applied mid-session network update (routes=[198.18.0.0/15 198.19.77.0/24] dns=[198.18.0.53])", 10s))
      << ClientOutput();
  auto routes = InNs({"ip", "route", "show", "dev", TunName}).output;
  EXPECT_NE(routes.find("198.19.77.0/24 scope link"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.18.0.0/15 scope link"), std::string::npos) << routes;
  EXPECT_EQ(ResolverCalls(), "resolvectl dns tw0 198.18.0.1\nresolvectl dns tw0 198.18.0.53\n");
  ExpectTrafficFlows({"-x", ""});
  EXPECT_EQ(CountLinesWith(ClientOutput(), "[state] "), 1u) << ClientOutput();

  EXPECT_EQ(StopClient(), 0);
  EXPECT_EQ(InNs({"ip", "route"}).output, route_before);
}

TEST_F(E2E, WrongPasswordEndsWithTheGatewaysMessage) {
  StartGateway({"--fail-message", "Account or password is wrong"});
  WriteProfile();
  StartClient("not the password");
  auto line = WaitClientLine("[state] ", 30s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_EQ(*line, "[state] error: control: login failed: \"Account or password is wrong\"");
  EXPECT_TRUE(WaitEvent("login fail user=alice", 1s)) << GetEvents();
  EXPECT_EQ(CountLinesWith(GetEvents(), "tunnel "), 0u) << GetEvents();
  EXPECT_EQ(CountLinesWith(ClientOutput(), "userspace: "), 0u) << ClientOutput();

  // The runner does not watch the state: it waits for the signal, then ends normally.
  EXPECT_FALSE(client_->Wait(300ms));
  EXPECT_EQ(StopClient(), 0);
  EXPECT_EQ(ClientOutput().find("not the password"), std::string::npos);
}

}  // namespace
}  // namespace e2e
