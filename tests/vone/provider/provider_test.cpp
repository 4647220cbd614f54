// The adapter over the supervisor, against the scripted gateway: what the profile turns
// into, what the observer hears, and the session's status and counters.
#include "vone/provider/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/rt/net.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/gatesim.hpp"
#include "tests/support/observer.hpp"
#include "tests/support/wait.hpp"
#include "tests/vone/client/scripted_gateway.hpp"
#include "vone/client/gateway.hpp"

namespace {

using namespace testvone;
using Recorder = testsupport::ObserverRecorder;

rt::IP Ip(const char* s) { return *rt::IP::parse(s); }

core::ConnectRequest Request(const core::Map& fields = {}) {
  core::ConnectRequest r;
  r.Profile = vone::provider::Provider({}).DefaultProfile();
  r.Profile.Gateway = "vpn.test:4433";
  r.Profile.Account = "alice";
  for (auto& [k, v] : fields) r.Profile.Fields[k] = v;
  r.Secret = "pw";
  r.Options = {{"route_proxy_enabled", "false"}};
  return r;
}

// The gateway's reply with an address, a /24 mask, one usable name server and two rules.
Session Reply(const char* netmask = "255.255.255.0") {
  Session s;
  s.Lasts = std::chrono::hours(1);
  s.Packet.ClientIP = Ip("198.18.40.6");
  s.Packet.Netmask = Ip(netmask);
  s.Packet.DNS = {Ip("0.0.0.0"), Ip("198.18.40.53")};
  s.Packet.ACLs = {vone::tunnel::ACL{.DestAddr = 0x000012c6u, .DestMask = 0x0000ffffu},
                   vone::tunnel::ACL{.DestAddr = 0x000013c6u, .DestMask = 0x0000ffffu}};
  s.Deliver = {device::Packet(100, 0x45), device::Packet(60, 0x45)};
  return s;
}

TEST(VoneProvider, DescriptionFieldsAndDefaults) {
  vone::provider::Provider p({});
  EXPECT_EQ(p.ID(), "vone");
  EXPECT_EQ(p.Name(), "TopSec VONE");
  EXPECT_FALSE(p.Experimental());
  auto c = p.Capabilities();
  EXPECT_TRUE(c.TUN && c.Userspace && c.Captcha && c.FullTunnel);
  EXPECT_FALSE(c.Resume);
  std::vector<std::string> keys;
  for (auto& f : p.Fields()) keys.push_back(f.Key + "=" + f.Default);
  EXPECT_EQ(keys, (Lines{"insecure=true", "tls_backend=auto", "tls_helper=", "tun_mode=auto", "mtu=1300", "no_configure=",
                         "full_tunnel="}));
  EXPECT_EQ(p.Fields()[1].Choices.front(), "auto");
  EXPECT_EQ(p.Fields()[1].Choices, (Lines{"auto", "builtin", "helper"}));
  auto d = p.DefaultProfile();
  EXPECT_EQ(d.Provider, "vone");
  EXPECT_EQ(d.Name, "vone");
  EXPECT_EQ(d.Fields, (core::Map{{"insecure", "true"}, {"tls_backend", "auto"}, {"tun_mode", "auto"}, {"mtu", "1300"}}));

  for (auto [mask, want] : {std::pair{"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.0.255.0", 32}, {"0.0.0.0", 32},
                            {"255.255.255.255", 32}, {"::", 32}})
    EXPECT_EQ(vone::provider::EnginePrefixLen(Ip(mask)), want) << mask;
}

TEST(VoneProvider, RefusesProfilesWithoutGatewayOrAccount) {
  Gateway g;
  vone::provider::Provider p(FakeDeps(g));
  for (auto [gw, acct] : {std::pair{"", "alice"}, {"vpn.test", "  "}}) {
    auto req = Request();
    req.Profile.Gateway = gw;
    req.Profile.Account = acct;
    auto s = p.Connect(rt::Context::background(), req, std::make_shared<Recorder>());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "gateway and account are required");
  }
  EXPECT_TRUE(g.Take().empty());
}

// Userspace mode: the captcha question reaches the observer, the handshake's address and
// rules show in the status with the engine's proxies, the counters are live, and the end
// logs out and reports "disconnected".
TEST(VoneProvider, UserspaceSessionWithCaptcha) {
  Gateway g;
  g.LoginAnswers = {CaptchaErr({0x89, 'P', 'N', 'G'})};
  g.Sessions = {Reply()};
  vone::provider::Provider p(FakeDeps(g), {"127.0.0.1:0", "127.0.0.1:0"});
  auto ob = std::make_shared<Recorder>();
  ob->CaptchaAnswer = [](const core::Captcha&) -> rt::Result<std::string> { return "x7k2"; };
  auto s = p.Connect(rt::Context::background(), Request({{"mtu", "1280"}}), ob);
  ASSERT_TRUE(s) << s.error().message();
  ob->Session = s->get();
  ASSERT_TRUE(ob->WaitState(core::StateConnected));
  EXPECT_EQ(ob->Captchas(), (std::vector<std::vector<uint8_t>>{{0x89, 'P', 'N', 'G'}}));
  EXPECT_EQ(g.Take("login"), (Lines{"login alice captcha=", "login alice captcha=x7k2"}));
  auto st = ob->StatusWhen(core::StateConnected);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->AssignedIP, "198.18.40.6");
  EXPECT_EQ(st->Routes, 2);
  EXPECT_EQ(st->NetworkMode, "userspace");
  EXPECT_TRUE(st->Extra.count("proxy") && st->Extra.count("http_proxy")) << st->Extra.size();
  // The data phase starts right after "connected".
  ASSERT_TRUE(testsupport::Eventually([&] { return (*s)->Stats().RxPackets == 2; }));
  EXPECT_EQ(g.Take("pump"), Lines{"pump mtu 1280"});
  auto stats = (*s)->Stats();
  EXPECT_TRUE(stats.Available);
  EXPECT_EQ(stats.RxPackets, 2u);
  EXPECT_EQ(stats.RxBytes, 160u);
  (*s)->Disconnect();
  ASSERT_TRUE(ob->WaitEnd());
  EXPECT_EQ(ob->States().back().first, core::StateDisconnected);
  EXPECT_EQ(g.Take("logout"), Lines{"logout"});
}

// A userspace session without its local proxies carries nothing: it ends at once with an
// error that says why (never "connected"), logs out, and does not dial again.
TEST(VoneProvider, LocalProxiesThatCannotStartEndTheSession) {
  auto taken = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().message();
  Gateway g;
  g.Sessions = {Reply(), Reply()};
  vone::provider::Provider p(FakeDeps(g), {(*taken)->address(), "127.0.0.1:0"});
  auto ob = std::make_shared<Recorder>();
  auto s = p.Connect(rt::Context::background(), Request(), ob);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(ob->WaitEnd());
  auto states = ob->States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().first, core::StateError);
  EXPECT_TRUE(states.back().second.starts_with("userspace: the local proxies cannot start: ")) << states.back().second;
  for (auto& st : states) EXPECT_NE(st.first, core::StateConnected);
  EXPECT_EQ(g.Take("dial").size(), 1u);
  EXPECT_EQ(g.Take("logout"), Lines{"logout"});
}

TEST(VoneProvider, FirstLoginFailuresEndInError) {
  struct Case {
    const char* Name;
    std::vector<rt::Error> Logins;
    bool Answer;
    std::string Want;
  } cases[] = {
      {"the observer cannot answer", {CaptchaErr({1})}, false, "no captcha here"},
      {"the portal refuses", {rt::Error("portal: 502")}, true, "portal: 502"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gateway g;
    g.LoginAnswers.assign(c.Logins.begin(), c.Logins.end());
    vone::provider::Provider p(FakeDeps(g));
    auto ob = std::make_shared<Recorder>();
    if (c.Answer) ob->CaptchaAnswer = [](const core::Captcha&) -> rt::Result<std::string> { return "a"; };
    auto s = p.Connect(rt::Context::background(), Request(), ob);
    ASSERT_TRUE(s);
    ASSERT_TRUE(ob->WaitEnd());
    auto states = ob->States();
    EXPECT_EQ(states.back(), (std::pair<core::State, std::string>{core::StateError, c.Want}));
    EXPECT_EQ(g.Take("dial"), Lines{});
  }
}

// A netmask the engine cannot use gives it a /32; an unreadable MTU field reaches the
// supervisor as 0, which it takes as 1300.
TEST(VoneProvider, OddReplyAndProfileValues) {
  Gateway g;
  g.Sessions = {Reply("255.0.255.0")};
  vone::provider::Provider p(FakeDeps(g), {"127.0.0.1:0", "127.0.0.1:0"});
  auto ob = std::make_shared<Recorder>();
  auto s = p.Connect(rt::Context::background(), Request({{"mtu", "big"}, {"tun_mode", ""}}), ob);
  ASSERT_TRUE(s);
  ob->Session = s->get();
  ASSERT_TRUE(ob->WaitState(core::StateConnected));
  ASSERT_TRUE(testsupport::Eventually([&] { return !g.Take("pump").empty(); }));
  EXPECT_EQ(g.Take("pump"), Lines{"pump mtu 1300"});
  EXPECT_EQ(ob->StatusWhen(core::StateConnected)->NetworkMode, "userspace");
  (*s)->Disconnect();
  ASSERT_TRUE(ob->WaitEnd());
}

// Disconnect while the captcha question is open: the question's failure is not the
// session's, which ends "disconnected" without having dialed.
TEST(VoneProvider, DisconnectDuringTheCaptchaQuestion) {
  Gateway g;
  g.LoginAnswers = {CaptchaErr({1, 2})};
  vone::provider::Provider p(FakeDeps(g));
  auto ob = std::make_shared<Recorder>();
  std::shared_ptr<core::Session> sess;
  std::atomic<bool> asked{false};
  ob->CaptchaAnswer = [&](const core::Captcha&) -> rt::Result<std::string> {
    asked = true;
    testsupport::Eventually([&] { return ob->Session.load() != nullptr; });
    ob->Session.load()->Disconnect();
    return rt::fail(rt::Error("captcha: cancelled"));
  };
  auto s = p.Connect(rt::Context::background(), Request(), ob);
  ASSERT_TRUE(s);
  ob->Session = s->get();
  ASSERT_TRUE(ob->WaitEnd());
  EXPECT_TRUE(asked);
  EXPECT_EQ(ob->States().back(), (std::pair<core::State, std::string>{core::StateDisconnected, ""}));
  EXPECT_EQ(g.Take("dial"), Lines{});
}

// A gateway typed without a port is reached on 443 by the portal and the tunnel alike,
// against the simulator with the real portal client and tunnel. Port 443 is only free for
// a test inside a namespace of its own.
TEST(VoneProviderSim, GatewayWithoutPortUses443ForTheTunnelToo) {
  TW_ENTER_NETNS(ns);
  testsupport::GatesimOptions o;
  o.Family = "vone";
  o.Listen = "127.0.0.1:443";
  o.Args = {"--captcha", "off"};
  testsupport::GatesimProcess gw(o);
  ASSERT_TRUE(gw.Ok()) << gw.Output();
  for (std::string typed : {"127.0.0.1", "https://127.0.0.1/vone/portal"}) {
    SCOPED_TRACE(typed);
    vone::provider::Provider p(::vone::client::GatewayDeps(), {"127.0.0.1:0", "127.0.0.1:0"});
    auto req = Request({{"tls_backend", "builtin"}, {"tun_mode", "userspace"}});
    req.Profile.Gateway = typed;
    req.Secret = o.Password;
    auto rec = std::make_shared<Recorder>();
    auto s = p.Connect(rt::Context::background(), req, rec);
    ASSERT_TRUE(s) << s.error().message();
    rec->Session = s->get();
    EXPECT_TRUE(rec->WaitState(core::StateConnected, std::chrono::seconds(20))) << rt::list_text(rec->GetLogs());
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=vone tunnels=1 ")) << gw.Ctl("status");
    (*s)->Disconnect();
    ASSERT_TRUE(rec->WaitEnd());
    rec->Session = nullptr;
    EXPECT_EQ(rec->States().back().first, core::StateDisconnected);
  }
}

}  // namespace
