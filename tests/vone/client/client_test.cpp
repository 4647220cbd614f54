// The supervisor against a scripted gateway: a portal and tunnels whose every answer the
// test decides, and a clock and back-off wait that the test moves on, so hours of retries
// run in milliseconds.
#include "vone/client/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "pkg/device/channel.hpp"
#include "pkg/rt/text.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/wait.hpp"
#include "tests/vone/client/scripted_gateway.hpp"
#include "vone/tunnel/server_error.hpp"

namespace {

using vone::client::Config;
using vone::client::Credentials;
using Lines = std::vector<std::string>;

using namespace testvone;

Config Base() {
  Config c;
  c.Server = "vpn.test:4433";
  c.User = "alice";
  c.Password = "pw";
  return c;
}

// Runs the supervisor until the gateway's script says stop; the log lines it wrote.
struct RunResult {
  rt::Error Err;
  Lines Log;
};
RunResult RunUntilStopped(Gateway& g, Config cfg, device::PacketDevice* dev = nullptr, vone::client::Deps deps = {}) {
  auto [ctx, cancel] = rt::Context::background().with_timeout(std::chrono::seconds(20));
  g.Stop = cancel;
  auto log = std::make_shared<Lines>();
  auto mu = std::make_shared<std::mutex>();
  cfg.Logf = [log, mu](const std::string& l) {
    std::lock_guard lk(*mu);
    log->push_back(l);
  };
  if (!deps.Dial) deps = FakeDeps(g);
  auto c = vone::client::Client::New(cfg, deps);
  if (!c) return {c.error(), {}};
  auto err = (*c)->Run(ctx, dev);
  cancel();
  std::lock_guard lk(*mu);
  return {err, *log};
}


TEST(VoneClientNew, ChecksAndDerivedValues) {
  struct Case {
    std::function<void(Config&)> Change;
    const char* Want;
  } bad[] = {
      {[](Config& c) { c.Server.clear(); }, "client: Server is required"},
      {[](Config& c) { c.User.clear(); }, "client: User is required unless SkipLogin is set"},
      {[](Config& c) { c.Variant = " Sideways "; }, "client: unknown variant \" Sideways \" (want standard|alt)"},
      {[](Config& c) { c.Server = "https://"; }, "client: bad Server \"https://\": no host"},
      {[](Config& c) { c.Server = "vpn.test:"; }, "client: bad Server: invalid gateway port \"\""},
      {[](Config& c) { c.Server = "vpn_test"; }, "client: bad Server: invalid gateway host \"vpn_test\""},
  };
  Gateway g;
  for (auto& c : bad) {
    Config cfg = Base();
    c.Change(cfg);
    auto r = vone::client::Client::New(cfg, FakeDeps(g));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.Want);
  }
  Config skip = Base();
  skip.User.clear();
  skip.SkipLogin = true;
  EXPECT_TRUE(vone::client::Client::New(skip, FakeDeps(g)));

  EXPECT_EQ(*vone::client::ParseVariant(""), 0);
  EXPECT_EQ(*vone::client::ParseVariant(" STANDARD"), 0);
  EXPECT_EQ(*vone::client::ParseVariant("alt"), 1);
  EXPECT_EQ(*vone::client::ParseVariant("Alternate "), 1);

  struct Addr {
    const char* Server;
    const char* Tunnel;
    std::optional<const char*> GatewayIP;
  } addrs[] = {
      {"vpn.test:4433", "vpn.test:4433", std::nullopt},
      // The tunnel is TLS whatever the scheme: without a port it dials 443.
      {"https://198.18.5.1", "198.18.5.1:443", "198.18.5.1"},
      {"http://198.18.5.1", "198.18.5.1:443", "198.18.5.1"},
      {"https://198.18.5.1:8443/portal/", "198.18.5.1:8443", "198.18.5.1"},
      {"https://[2001:db8::1]:443", "[2001:db8::1]:443", std::nullopt},
      // A name waits for Run: New runs on the caller's thread.
      {"localhost:443", "localhost:443", std::nullopt},
  };
  for (auto& a : addrs) {
    Config cfg = Base();
    cfg.Server = a.Server;
    auto c = vone::client::Client::New(cfg, FakeDeps(g));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->Gateway().HostPort(), a.Tunnel);
    EXPECT_EQ((*c)->GatewayIP() ? (*c)->GatewayIP()->text() : "none", a.GatewayIP.value_or("none")) << a.Server;
  }

  std::vector<rt::IP> ips = {*rt::IP::parse("0.0.0.0"), *rt::IP::parse("10.0.0.53"), *rt::IP::parse("2001:db8::53"),
                             *rt::IP::parse("::ffff:10.0.0.54")};
  auto usable = vone::client::UsableIPs(ips);
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].text(), "10.0.0.53");
  EXPECT_EQ(usable[1].text(), "10.0.0.54");
  EXPECT_TRUE(usable[1].is4_form());
}

// The login's retries: captcha questions through the callback, fresh pictures after a
// refused password, and the ways it gives up.
TEST(VoneClientLogin, CaptchaAndPasswordRetries) {
  struct Case {
    const char* Name;
    std::vector<rt::Error> Answers;
    std::string FirstCaptcha;
    bool HasCallback = true;
    rt::Error CallbackErr;
    std::string WantErr;  // empty: success
    Lines WantEvents;
  } cases[] = {
      {"captcha answered", {CaptchaErr({1, 2, 3})}, "", true, {}, "",
       {"login alice captcha=", "asked 3 bytes", "login alice captcha=ans1"}},
      {"answer given up front is refused", {CaptchaErr({1})}, "preset", true, {}, "captcha rejected or missing: captcha required",
       {"login alice captcha=preset"}},
      {"no callback", {CaptchaErr({1})}, "", false, {}, "captcha required but no OnCaptcha handler is configured",
       {"login alice captcha="}},
      {"callback fails", {CaptchaErr({1})}, "", true, rt::Error("user went away"), "user went away",
       {"login alice captcha=", "asked 1 bytes"}},
      {"other errors end it at once", {rt::Error("portal: 502")}, "", true, {}, "portal: 502", {"login alice captcha="}},
      {"wrong password, then right",
       {AuthErr(1), CaptchaErr({9, 9})},
       "",
       true,
       {},
       "",
       {"login alice captcha=", "reset captcha", "login alice captcha=", "asked 2 bytes", "login alice captcha=ans1"}},
      {"wrong password five times: the fifth refusal",
       {AuthErr(1), AuthErr(2), AuthErr(3), AuthErr(4), AuthErr(5)},
       "",
       true,
       {},
       "authentication failed: Ret=5",
       {"login alice captcha=", "reset captcha", "login alice captcha=", "reset captcha", "login alice captcha=", "reset captcha",
        "login alice captcha=", "reset captcha", "login alice captcha="}},
      {"a question on the last attempt",
       {AuthErr(1), AuthErr(2), AuthErr(3), AuthErr(4), CaptchaErr({1})},
       "",
       true,
       {},
       "login failed after 5 attempts",
       {"login alice captcha=", "reset captcha", "login alice captcha=", "reset captcha", "login alice captcha=", "reset captcha",
        "login alice captcha=", "reset captcha", "login alice captcha=", "asked 1 bytes"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gateway g;
    g.LoginAnswers.assign(c.Answers.begin(), c.Answers.end());
    Config cfg = Base();
    cfg.Captcha = c.FirstCaptcha;
    int asked = 0;
    if (c.HasCallback)
      cfg.OnCaptcha = [&](std::span<const uint8_t> pic) -> rt::Result<std::string> {
        g.Note(fmt::format("asked {} bytes", pic.size()));
        if (c.CallbackErr) return rt::fail(c.CallbackErr);
        return "ans" + std::to_string(++asked);
      };
    std::vector<std::string> sessions;
    cfg.OnSession = [&](const std::string& id) { sessions.push_back(id); };
    auto cl = vone::client::Client::New(cfg, FakeDeps(g));
    ASSERT_TRUE(cl);
    auto id = (*cl)->Login(rt::Context::background());
    if (c.WantErr.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(sessions, Lines{*id});
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.WantErr);
      EXPECT_TRUE(sessions.empty());
    }
    EXPECT_EQ(g.Take(), c.WantEvents);
  }
  // A failed first login is what Run returns; there is nothing to log out of.
  Gateway g;
  g.LoginAnswers = {rt::Error("portal: down")};
  auto r = RunUntilStopped(g, Base());
  EXPECT_EQ(r.Err.message(), "portal: down");
  EXPECT_EQ(g.Take("logout"), Lines{});
  EXPECT_EQ(g.Take("dial"), Lines{});
}

// The retry loop: which errors bring a new login, a plain retry or a reopen, and how the
// delay grows and starts again.
TEST(VoneClientRun, BackOffReloginAndReopen) {
  auto code = [](uint32_t c) { return rt::wrap(vone::tunnel::MakeServerError(c), "tunnel: pump"); };
  struct Case {
    const char* Name;
    std::vector<Session> Sessions;
    int Waits;
    std::vector<int> WantWaits;
    int WantLogins;  // including the first
    int WantReopens;
  } cases[] = {
      {"dial failures: 1 2 4 8 16 32 32, a reopen every third",
       std::vector<Session>(8, Session{rt::Error("dial: refused"), {}, {}, {}, {}}), 8, {1, 2, 4, 8, 16, 32, 32, 32}, 1, 2},
      {"code 42: a new login and the delay starts again",
       {Fails(rt::Error("eof")), Fails(rt::Error("eof")), Fails(code(42)), Fails(rt::Error("eof"))}, 4, {1, 2, 1, 2}, 2, 0},
      {"every code that needs a new login",
       {Fails(code(39)), Fails(code(42)), Fails(code(50)), Fails(code(52)), Fails(code(57))}, 5, {1, 1, 1, 1, 1}, 6, 0},
      {"code 40: a plain retry", {Fails(code(40)), Fails(code(40)), Fails(code(40))}, 3, {1, 2, 4}, 1, 1},
      {"a session longer than 30 s counts as the first failure again",
       {Fails(rt::Error("eof")), Fails(rt::Error("eof")), Fails(rt::Error("eof")), Fails(rt::Error("eof"), std::chrono::seconds(40)),
        Fails(rt::Error("eof"))},
       5, {1, 2, 4, 1, 2}, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gateway g;
    g.Sessions.assign(c.Sessions.begin(), c.Sessions.end());
    g.StopAfterWaits = c.Waits;
    auto r = RunUntilStopped(g, Base());
    EXPECT_FALSE(r.Err) << r.Err.message();
    std::vector<int> waits;
    for (auto w : g.Waits) waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(w).count()));
    EXPECT_EQ(waits, c.WantWaits);
    EXPECT_EQ(g.Logins, c.WantLogins);
    EXPECT_EQ(g.Take("reopen").size(), static_cast<size_t>(c.WantReopens));
    // The logout runs at the end, on a context of its own.
    EXPECT_EQ(g.Take("logout"), Lines{"logout"});
  }

  // The log, and the session identifier each dial presents: the new one after a new login.
  Gateway g;
  g.Sessions = {Fails(rt::Error("eof")), Fails(code(42)), Fails(code(42))};
  g.LoginAnswers = {rt::Error(), rt::Error(), AuthErr(1), rt::Error("portal: 502")};
  g.StopAfterWaits = 3;
  g.LogoutErr = rt::Error("portal: gone");
  auto r = RunUntilStopped(g, Base());
  EXPECT_EQ(g.Take("dial"), (Lines{"dial vpn.test:4433 sid-1", "dial vpn.test:4433 sid-1", "dial vpn.test:4433 sid-2"}));
  std::string gone = "tunnel: pump: tunnel: server error 0x2a (42): " + std::string(vone::tunnel::ServerError{42}.Message());
  // After a new login the next tunnel comes 1 s later, and the delay goes on doubling.
  EXPECT_EQ(r.Log, (Lines{
                       "tunnel: keep-alive every 15s (hold mode)",
                       "tunnel: disconnected: eof (failure 1); retrying in 1s",
                       "tunnel: keep-alive every 15s (hold mode)",
                       "tunnel: disconnected: " + gone + " (failure 2); retrying in 2s",
                       "tunnel: new session",
                       "tunnel: keep-alive every 15s (hold mode)",
                       "tunnel: disconnected: " + gone + " (failure 1); retrying in 2s",
                       "login failed (authentication failed: Ret=1); retrying with a fresh captcha",
                       "tunnel: re-login failed: portal: 502",
                       "logout failed: portal: gone",
                   }));
}

// What each tunnel feeds: the caller's device (which outlives every data phase), nothing
// but keep-alives (hold mode), and the keep-alive kind the gateway asked for.
// The gateway's name is looked up once, in Run, before the login: the web client is pinned
// to what was found, every tunnel dials it (443 when no port was written), and a name that
// cannot be found ends the run before anything goes out.
TEST(VoneClientRun, LooksTheGatewayUpOnceBeforeTheLogin) {
  struct Case {
    const char* Server;
    const char* WantErr;  // empty: the run goes on to a tunnel
    Lines WantEvents;
    const char* WantPin;
    const char* WantGatewayIP;
  } cases[] = {
      {"vpn.test", "", {"login alice captcha=", "dial vpn.test:443 sid-1"}, "vpn.test:443:198.18.5.9", "198.18.5.9"},
      {"http://vpn.test:8080/portal", "", {"login alice captcha=", "dial vpn.test:8080 sid-1"}, "vpn.test:8080:198.18.5.9",
       "198.18.5.9"},
      {"198.18.5.1", "", {"login alice captcha=", "dial 198.18.5.1:443 sid-1"}, "", "198.18.5.1"},
      {"nowhere.test:4433", "gateway: lookup nowhere.test: not found", {}, "", "none"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Server);
    Gateway g;
    g.Sessions = {Fails(rt::Error("eof"))};
    g.StopAfterWaits = 1;
    Config cfg = Base();
    cfg.Server = c.Server;
    auto [ctx, cancel] = rt::Context::background().with_timeout(std::chrono::seconds(20));
    g.Stop = cancel;
    auto cl = vone::client::Client::New(cfg, FakeDeps(g));
    ASSERT_TRUE(cl) << cl.error().message();
    auto err = (*cl)->Run(ctx, nullptr);
    EXPECT_EQ(err ? err.message() : "", c.WantErr);
    Lines events;
    for (auto& e : g.Take())
      if (rt::has_prefix(e, "login") || rt::has_prefix(e, "dial")) events.push_back(e);
    EXPECT_EQ(events, c.WantEvents);
    EXPECT_EQ(g.Pin, c.WantPin);
    EXPECT_EQ((*cl)->GatewayIP() ? (*cl)->GatewayIP()->text() : "none", c.WantGatewayIP);
  }
}

TEST(VoneClientRun, DataPhaseModes) {
  auto session = [](bool never_timeout) {
    Session s = Fails(rt::Error("eof"));
    s.Packet.NeverTimeout = never_timeout;
    return s;
  };
  {  // The caller's device: every tunnel pumps into it, and it stays open.
    Gateway g;
    g.Sessions = {session(false), session(true)};
    g.StopAfterWaits = 2;
    device::Channel ch;
    Config cfg = Base();
    cfg.MTU = 0;
    cfg.KeepAlive = std::chrono::seconds(7);
    auto r = RunUntilStopped(g, cfg, &ch.TunnelSide());
    EXPECT_FALSE(r.Err);
    EXPECT_FALSE(ch.Closed());
    EXPECT_EQ(g.Take("pump"), (Lines{"pump mtu 1300", "pump mtu 1300"}));
    EXPECT_EQ(g.Take("keep-alive mode"), (Lines{"keep-alive mode 0 every 7s", "keep-alive mode 1 every 7s"}));
  }
  {  // Hold mode until the end: the end is no error, and the connection is closed, the
     // keep-alive task ended and the logout done by the time Run returns.
    Gateway g;
    Config cfg = Base();
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto c = vone::client::Client::New(cfg, FakeDeps(g));
    ASSERT_TRUE(c);
    rt::Error err = rt::Error("not run");
    std::thread run([&] { err = (*c)->Run(ctx, nullptr); });
    ASSERT_TRUE(testsupport::Eventually([&] { return !g.Take("hold").empty(); }));
    cancel();
    run.join();
    EXPECT_FALSE(err) << err.message();
    // The keep-alive task runs beside the read loop: its steps are in no order with it.
    EXPECT_EQ(g.Take("keep-alive"), (Lines{"keep-alive mode 0 every 15s", "keep-alive ended"}));
    Lines events = g.Take();
    std::erase_if(events, [](const std::string& e) { return rt::has_prefix(e, "keep-alive"); });
    EXPECT_EQ(events, (Lines{"login alice captcha=", "dial vpn.test:4433 sid-1", "hold", "close", "logout"}));
  }
  {  // No login at all: the given identifier, and no logout.
    Gateway g;
    g.StopAfterWaits = 1;
    g.Sessions = {Fails(rt::Error("eof"))};
    Config cfg = Base();
    cfg.SkipLogin = true;
    cfg.SessionID = "given";
    cfg.Server = "https://198.18.5.1:443";
    RunUntilStopped(g, cfg);
    EXPECT_EQ(g.Take("dial"), Lines{"dial 198.18.5.1:443 given"});
    EXPECT_EQ(g.Take("log"), Lines{});
    cfg.SessionID.clear();
    auto r = RunUntilStopped(g, cfg);
    EXPECT_EQ(r.Err.message(), "client: no session id: log in, or set SessionID with SkipLogin");
  }
}

// TUN mode: a TUN interface per tunnel, configured from the gateway's reply and put back
// before the keep-alive ends; a configuration failure ends only that tunnel.
TEST(VoneClientRun, TunModeOpensAndConfiguresAnInterface) {
  TW_ENTER_NETNS(ns);
  auto ip = [](const char* s) { return *rt::IP::parse(s); };
  Session s = Fails(rt::Error("eof"));
  s.Packet.ClientIP = ip("198.18.100.6");
  s.Packet.Netmask = ip("255.255.255.0");
  s.Packet.DNS = {ip("198.18.100.53"), ip("0.0.0.0")};
  s.Packet.ACLs = {vone::tunnel::ACL{.DestAddr = 0x000012c6u, .DestMask = 0x0000ffffu}};
  struct Case {
    const char* Name;
    bool NoConfigure;
    rt::Error ApplyErr;
    Lines WantEvents;
    std::string WantLogEnd;
  } cases[] = {
      {"configured", false, {}, {"apply vtest0 198.18.100.6/255.255.255.0 dns 198.18.100.53 routes 1 gateway 198.18.5.1",
                                 "pump mtu 1280", "teardown", "close"},
       "eof (failure 1); retrying in 1s"},
      {"left alone", true, {}, {"pump mtu 1280", "close"}, "eof (failure 1); retrying in 1s"},
      {"configuration fails", false, rt::Error("ip link set dev vtest0 up: exit status 2: boom"),
       {"apply vtest0 198.18.100.6/255.255.255.0 dns 198.18.100.53 routes 1 gateway 198.18.5.1", "close"},
       "configure interface: ip link set dev vtest0 up: exit status 2: boom (failure 1); retrying in 1s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gateway g;
    g.Sessions = {s};
    g.StopAfterWaits = 1;
    auto deps = FakeDeps(g);
    std::string seen_name;
    deps.Apply = [&](const vone::route::Config& rc) -> rt::Result<vone::route::Teardown> {
      seen_name = testns::Sh({"ip", "-o", "link", "show", rc.Interface});
      g.Note(fmt::format("apply {} {}/{} dns {} routes {} gateway {}", rc.Interface, rc.LocalIP->text(), rc.Netmask->text(),
                         rc.DNS.size() == 1 ? rc.DNS[0].text() : "?", rc.Routes.size(), rc.GatewayIP ? rc.GatewayIP->text() : "none"));
      if (c.ApplyErr) return rt::fail(c.ApplyErr);
      return vone::route::Teardown([&g] { g.Note("teardown"); });
    };
    Config cfg = Base();
    cfg.Server = "198.18.5.1:443";
    cfg.TunName = "vtest%d";
    cfg.MTU = 1280;
    cfg.NoConfigure = c.NoConfigure;
    auto r = RunUntilStopped(g, cfg, nullptr, deps);
    EXPECT_FALSE(r.Err);
    // The keep-alive task ends once the teardown has run, racing only with the close.
    Lines events = g.Take();
    auto td = std::find(events.begin(), events.end(), "teardown");
    auto ka = std::find(events.begin(), events.end(), "keep-alive ended");
    EXPECT_NE(ka, events.end());
    EXPECT_TRUE(td == events.end() || td < ka);
    Lines after_dial;
    for (auto& e : events)
      if (!rt::has_prefix(e, "login") && !rt::has_prefix(e, "dial") && !rt::has_prefix(e, "keep-alive") &&
          !rt::has_prefix(e, "wait") && !rt::has_prefix(e, "logout"))
        after_dial.push_back(e);
    EXPECT_EQ(after_dial, c.WantEvents);
    ASSERT_FALSE(r.Log.empty());
    EXPECT_TRUE(r.Log.back().ends_with(c.WantLogEnd)) << r.Log.back();
    if (!c.NoConfigure) EXPECT_NE(seen_name.find("mtu 1280"), std::string::npos) << seen_name;
    // Every interface is gone again once its tunnel ended.
    EXPECT_EQ(testns::Sh({"ip", "-o", "link", "show", "vtest0"}).rfind("ERROR", 0), 0u);
  }
}

}  // namespace
