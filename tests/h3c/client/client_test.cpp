/*
 * Tests the H3C client against an in-process gateway simulator: the checks and defaults of
 * `Client::New`, `Login` and `Logout` on the control plane, and `Run` carrying packets over a
 * channel. `Run` tests start the client on a thread through `Running` and end it by cancelling the
 * context and joining. Assertions then read what the gateway recorded (requests, events, packets,
 * logout cookies) and the client's traffic counters. `GatewayConfig` gives every gateway test the
 * same base config, which each test changes before calling `Client::New`.
 */
#include "tests/support/logs.hpp"
#include "h3c/client/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "h3c/svpn/tunnel/conn.hpp"
#include "pkg/device/channel.hpp"
#include "tests/h3c/svpn/tls_peer.hpp"
#include "tests/support/h3c_gateway.hpp"
#include "tests/support/ip_packets.hpp"
#include "tests/support/wait.hpp"

using namespace h3c::client;
using namespace std::chrono_literals;
using testsupport::Eventually;
using Gateway = testsupport::H3CGateway;

namespace {

using Logs = testsupport::LogRecorder;

// Each case sets only Server and User, and `New` must fail with exactly this message; the `"", ""`
// case shows that an empty Server is reported before an empty User.
TEST(H3CClientNew, Refusals) {
  struct Case {
    std::string Server, User, Want;
  };
  const std::vector<Case> cases = {
      {"", "", "client: Server is required"},
      {"", "alice", "client: Server is required"},
      {"gw.example:443", "", "client: User is required"},
      {"https://", "alice", "client: invalid Server \"https://\""},
      {"https:///only/a/path", "alice", "client: invalid Server \"https:///only/a/path\""},
      {"://gw.example", "alice", "client: invalid Server \"://gw.example\""},
      {"gw.example:https", "alice", "client: invalid Server \"gw.example:https\""},
      {"gw example:443", "alice", "client: invalid Server \"gw example:443\""},
      {"https://[::1:443", "alice", "client: invalid Server \"https://[::1:443\""},
      // A port with nothing to connect to is no gateway either.
      {":443", "alice", "client: invalid Server \":443\""},
  };
  for (auto& c : cases) {
    Config cfg;
    cfg.Server = c.Server;
    cfg.User = c.User;
    auto cl = Client::New(cfg);
    ASSERT_FALSE(cl.has_value()) << c.Server;
    EXPECT_EQ(cl.error().message(), c.Want) << c.Server;
  }
}

// Zero and negative settings both fall back to the same defaults (30 s timeout, 5 s reauth, MTU 0,
// handshake version 1); positive ones are kept as given.
TEST(H3CClientNew, Defaults) {
  struct Case {
    Config In;
    rt::Duration Timeout, Reauth;
    int Mtu, Version;
  };
  Config zero;
  Config negative;
  negative.Timeout = -1s;
  negative.ReauthInterval = -1s;
  negative.MTU = -5;
  negative.HandshakeVersion = 0;
  Config set;
  set.Timeout = 7s;
  set.ReauthInterval = 2s;
  set.MTU = 1300;
  set.HandshakeVersion = 2;
  const std::vector<Case> cases = {
      {zero, 30s, 5s, 0, 1},
      {negative, 30s, 5s, 0, 1},
      {set, 7s, 2s, 1300, 2},
  };
  // Taken by value so that filling in Server and User changes a copy, not the const table.
  for (auto c : cases) {
    c.In.Server = "127.0.0.1:1";
    c.In.User = "alice";
    auto cl = Client::New(c.In);
    ASSERT_TRUE(cl.has_value()) << cl.error().message();
    const Config& got = (*cl)->GetConfig();
    EXPECT_EQ(got.Timeout, c.Timeout);
    EXPECT_EQ(got.ReauthInterval, c.Reauth);
    EXPECT_EQ(got.MTU, c.Mtu);
    EXPECT_EQ(got.HandshakeVersion, c.Version);
  }
}

// Points a client at `gw` with the simulator's account, a fixed MAC, unverified TLS and short time
// limits, and sends its log lines to `logs`.
Config GatewayConfig(Gateway& gw, Logs& logs) {
  Config c;
  c.Server = gw.HostPort();
  c.User = Gateway::User;
  c.Password = Gateway::Password;
  c.MAC = "00-11-22-33-44-55";
  c.Insecure = true;
  c.Timeout = 5s;
  c.ReauthInterval = 100ms;
  c.Logf = logs.Sink();
  return c;
}

// The session cookie a request carried.
std::string CookieOf(const tools::gatesim::HttpRequest& r) { return r.GetCookie("svpnginfo").value_or(""); }

// One entry per logout request, in arrival order; a request without an svpnginfo cookie gives an
// empty string.
std::vector<std::string> LogoutCookies(Gateway& gw) {
  std::vector<std::string> out;
  for (auto& r : gw.Requests("GET", "/_xml/logout.cgi")) out.push_back(CookieOf(r));
  return out;
}

// `Logout`'s result is falsy both when there is nothing to log out of and after a logout that
// succeeded, so the gateway's records are what tell the two apart.
TEST(H3CClient, LoginKeepsTheSessionAndLogoutUsesItsURLAndCookie) {
  Gateway gw;
  Logs logs;
  auto cfg = GatewayConfig(gw, logs);
  std::vector<std::string> seen;
  cfg.OnSession = [&](const h3c::svpn::control::Session& s) { seen.push_back(s.SvpnGInfo); };
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  // Nothing to log out of before a login.
  EXPECT_FALSE((*c)->Logout(rt::Context::background()));
  EXPECT_TRUE(LogoutCookies(gw).empty());

  ASSERT_TRUE((*c)->Login(rt::Context::background()).has_value());
  auto second = (*c)->Login(rt::Context::background());
  ASSERT_TRUE(second.has_value());
  // `OnSession` fires once per login, and each login gets a new cookie.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(second->SvpnGInfo, seen[1]);

  // The logout goes to the URL the gateway announced, with the newest cookie.
  EXPECT_FALSE((*c)->Logout(rt::Context::background()));
  // Only one logout request is sent, and it carries the second login's cookie; the first session
  // is not logged out separately.
  EXPECT_EQ(LogoutCookies(gw), (std::vector<std::string>{seen[1]}));
  EXPECT_EQ(gw.CountEvents("logout user=alice ip=198.18.40.11"), 1u);

  // The login itself: Chinese interface language and the Windows OS name by default.
  auto logins = gw.Requests("POST", "/_xml/login.cgi");
  ASSERT_EQ(logins.size(), 2u);
  // The login body is form-encoded, so the XML language element appears percent-escaped.
  EXPECT_NE(logins[0].Body.find("%3Clanguage%3ECN%3C%2Flanguage%3E"), std::string::npos) << logins[0].Body;
  EXPECT_NE(logins[0].Body.find("Windows"), std::string::npos);
  EXPECT_NE(logins[0].Body.find("00-11-22-33-44-55"), std::string::npos);
}

// Without a logout URL in the gateway information, `Logout` sends nothing at all, as the unchanged
// request count shows, and still gives a falsy result.
TEST(H3CClient, NoLogoutURLMeansNoLogout) {
  auto opts = Gateway::DefaultOptions();
  opts.LogoutUrl = false;
  Gateway gw(opts);
  Logs logs;
  auto c = Client::New(GatewayConfig(gw, logs));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Login(rt::Context::background()).has_value());
  size_t before = gw.Requests().size();
  EXPECT_FALSE((*c)->Logout(rt::Context::background()));
  EXPECT_EQ(gw.Requests().size(), before);
}

// Runs the client over a packet channel until `steps` is done, then ends the run.
struct Running {
  // `Run` gets `Dev`, the tunnel side; the test reads and writes packets through `Ch` itself. `Ch`
  // must be declared before `Dev` because `Dev` is taken from it.
  std::shared_ptr<device::Channel> Ch = std::make_shared<device::Channel>(256, 256);
  device::PacketDevice& Dev = Ch->TunnelSide();
  // `second` cancels `first`; `End` uses it to stop `Run`.
  std::pair<rt::Context, std::function<void()>> Ctx = rt::Context::background().with_cancel();
  rt::Result<> Result;
  std::atomic<bool> Done{false};
  // Declared after `Result` and `Done`, so it is destroyed, and its thread joined, before the
  // fields the thread writes.
  std::jthread Th;
  Client* C = nullptr;

  // `Result` is written on the new thread and may be read only after a join, whether through `End`
  // or `Th.join()`.
  void Start(Client& c) {
    C = &c;
    Th = std::jthread([this, &c] {
      Result = c.Run(Ctx.first, &Dev);
      Done = true;
    });
  }
  void End() {
    Ctx.second();
    Th.join();
  }
};

// Two runs: version 0 with keepalive on, and version 2 with keepalive off. The gateway offers a 30
// s keepalive in both.
TEST(H3CClient, RunDialsTheServerAsWrittenAndCountsPackets) {
  struct Case {
    int Version;
    bool NoKeepAlive;
  };
  for (auto tc : {Case{0, false}, Case{2, true}}) {
    SCOPED_TRACE(tc.Version);
    auto opts = Gateway::DefaultOptions();
    opts.Keepalive = 30;
    Gateway gw(opts);
    Logs logs;
    auto cfg = GatewayConfig(gw, logs);
    cfg.HandshakeVersion = tc.Version;
    cfg.NoKeepAlive = tc.NoKeepAlive;
    std::mutex mu;
    std::vector<Params> params;
    std::vector<std::string> cookies;
    // The callbacks run on `Run`'s thread, so they share `mu` with the reads below.
    cfg.OnParams = [&](const Params& p) {
      std::lock_guard lk(mu);
      params.push_back(p);
    };
    cfg.OnSession = [&](const h3c::svpn::control::Session& s) {
      std::lock_guard lk(mu);
      cookies.push_back(s.SvpnGInfo);
    };
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.has_value());
    Running run;
    run.Start(**c);
    ASSERT_TRUE(gw.WaitEvent("tunnel open cookie-ok"));

    // Gateway to device, and device to gateway.
    auto pkt = testsupport::UdpPacket("198.18.77.1", 53, "198.18.40.10", 5353, "hello");
    // Both packets must reach the device side unchanged and in order.
    ASSERT_TRUE(gw.SendPacket(pkt));
    ASSERT_TRUE(gw.SendPacket(pkt));
    std::vector<uint8_t> buf(2000);
    for (int i = 0; i < 2; i++) {
      auto n = run.Ch->ReadPacket(buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), pkt);
    }
    auto out = testsupport::UdpPacket("198.18.40.10", 5353, "198.18.77.1", 53, "query");
    ASSERT_TRUE(run.Ch->WritePacket(out).has_value());
    // The packet is sent by `Run`'s thread, so the test polls the gateway until it arrives.
    ASSERT_TRUE(Eventually([&] { return gw.Packets().size() == 1; }));
    EXPECT_EQ(gw.Packets()[0], out);

    run.End();
    // A run ended by cancellation reports success.
    ASSERT_TRUE(run.Result) << run.Result.error().message();
    // Rx counts gateway to device and Tx counts device to gateway: here 2 packets in, 1 out, with
    // the bytes to match.
    EXPECT_EQ(run.C->Counters()->Snapshot().RxPackets, 2u);
    EXPECT_EQ(run.C->Counters()->Snapshot().RxBytes, 2 * pkt.size());
    EXPECT_EQ(run.C->Counters()->Snapshot().TxPackets, 1u);
    EXPECT_EQ(run.C->Counters()->Snapshot().TxBytes, out.size());

    // Version 0 means the full form, which names the server as written.
    auto hs = gw.Requests("NET_EXTEND", "/");
    ASSERT_EQ(hs.size(), 1u);
    std::lock_guard lk(mu);
    ASSERT_EQ(cookies.size(), 1u);
    if (tc.Version == 0) {
      EXPECT_EQ(hs[0].GetHeader("Host"), gw.HostPort());
      EXPECT_EQ(hs[0].GetHeader("MAC-Address"), "00-11-22-33-44-55");
      EXPECT_EQ(CookieOf(hs[0]), cookies[0]);
      EXPECT_EQ(gw.CountEvents("form=full"), 1u);
    } else {
      // In the short form the Cookie header is the only header, and it holds the session value as
      // it is.
      EXPECT_EQ(hs[0].Headers, (decltype(hs[0].Headers){{"Cookie", cookies[0]}}));
      EXPECT_EQ(gw.CountEvents("form=short"), 1u);
    }
    ASSERT_EQ(params.size(), 1u);
    // `NoKeepAlive` gives 0 even though the gateway offers 30 s.
    EXPECT_EQ(params[0].KeepAlive, tc.NoKeepAlive ? 0s : 30s);
    // Ending the run logs out once, with the run's own session cookie.
    EXPECT_EQ(LogoutCookies(gw), cookies);
  }
}

// With verification on, a private CA given as RootCAs is trusted by the control plane and
// by the tunnel alike; without it the gateway's certificate is refused.
TEST(H3CClient, RootCAsServeBothPlanes) {
  for (bool with_ca : {true, false}) {
    SCOPED_TRACE(with_ca);
    // The gateway presents the test certificate, which is not otherwise trusted.
    Gateway gw(Gateway::DefaultOptions(), testpeer::Cert());
    Logs logs;
    auto cfg = GatewayConfig(gw, logs);
    cfg.Insecure = false;
    if (with_ca) cfg.RootCAs = testpeer::Cert().cert_pem;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.has_value());
    Running run;
    run.Start(**c);
    if (with_ca) {
      ASSERT_TRUE(gw.WaitEvent("tunnel open cookie-ok"));
      run.End();
      EXPECT_TRUE(run.Result) << run.Result.error().message();
    } else {
      // Without the CA, `Run` ends by itself, so the thread is joined without cancelling. The TLS
      // failure comes before any HTTP request is recorded, so no tunnel is tried either.
      run.Th.join();
      ASSERT_FALSE(run.Result);
      EXPECT_TRUE(run.Result.error().message().starts_with("control: GET /client_getinfo.cgi: "))
          << run.Result.error().message();
      EXPECT_TRUE(gw.Requests().empty());
    }
  }
}

TEST(H3CClient, RunLogsInAgainWhenTheCookieIsRefused) {
  Gateway gw;
  Logs logs;
  auto cfg = GatewayConfig(gw, logs);
  std::mutex mu;
  std::vector<std::string> ips;
  cfg.OnParams = [&](const Params& p) {
    std::lock_guard lk(mu);
    ips.push_back(h3c::svpn::tunnel::AddrText(p.IP));
  };
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.has_value());
  Running run;
  run.Start(**c);
  ASSERT_TRUE(gw.WaitEvent("tunnel open cookie-ok"));
  // Another login holds the next address; then the gateway forgets every session and drops
  // the tunnel: the redial is refused, the supervisor logs in again and the tunnel comes
  // back with new parameters.
  auto other = Client::New(cfg);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->Login(rt::Context::background()).has_value());
  // Both sessions are forgotten: the running client's and `other`'s.
  EXPECT_EQ(gw.Ctl("expire"), "ok expired=2");
  EXPECT_EQ(gw.Ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(Eventually([&] { return logs.HasPrefix("session: reconnected"); }));
  run.End();
  EXPECT_EQ(gw.CountEvents("tunnel refused cookie-unknown"), 1u);
  // Three logins: the run's first, `other`'s, and the run's re-login after the refused redial.
  EXPECT_EQ(gw.CountEvents("login ok"), 3u);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ips, (std::vector<std::string>{"198.18.40.10", "198.18.40.11"}));
  }
  // The logout uses the newest session, the only one the gateway still knows.
  EXPECT_TRUE(gw.WaitEvent("logout user=alice ip=198.18.40.11"));
  EXPECT_EQ(gw.CountEvents("logout unknown-cookie"), 0u);
}

// Each case makes `Run` fail. `Logouts` is 1 where a login succeeded and was then logged out, and
// 0 where the login failed or `NoLogout` was set.
TEST(H3CClient, RunEndings) {
  struct Case {
    std::string Name;
    std::function<void(Gateway&, Config&)> Setup;
    std::string WantPrefix, WantSuffix;
    int Logouts;
  };
  const std::vector<Case> cases = {
      {"login refused",
       [](Gateway&, Config& c) { c.Password = "wrong"; },
       "control: login failed: \"failure\"", "", 0},
      {"no device",
       [](Gateway&, Config& c) { c.TunName = "  "; },
       "client: no device: set TunName (TUN mode) or pass a Device (userspace mode)", "", 1},
      // Too long for an interface name: refused by the kernel for anyone, root or not.
      {"tun refused",
       [](Gateway&, Config& c) { c.TunName = "tw-name-far-too-long-for-linux"; },
       "open tun \"tw-name-far-too-long-for-linux\": tun: create \"tw-name-far-too-long-for-linux\": ",
       " (need Administrator on Windows / root on Linux)", 1},
      {"tun refused, no logout",
       [](Gateway&, Config& c) {
         c.TunName = "tw-name-far-too-long-for-linux";
         c.NoLogout = true;
       },
       "open tun ", " (need Administrator on Windows / root on Linux)", 0},
      {"first handshake refused",
       [](Gateway& gw, Config&) { gw.RefuseTunnels(503); },
       "tunnel: ", "", 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    auto opts = Gateway::DefaultOptions();
    opts.FailMessage = "failure";
    Gateway gw(opts);
    Logs logs;
    auto cfg = GatewayConfig(gw, logs);
    tc.Setup(gw, cfg);
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.has_value());
    // Only the handshake case gets a device. The others pass nullptr, so the outcome rests on
    // `TunName`.
    bool device = tc.Name.find("handshake") != std::string::npos;
    // Small queues are enough, since no packet passes in any of these cases.
    std::shared_ptr<device::Channel> ch = std::make_shared<device::Channel>(4, 4);
    device::PacketDevice& dev = ch->TunnelSide();
    auto r = (*c)->Run(rt::Context::background(), device ? &dev : nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(tc.WantPrefix)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(tc.WantSuffix)) << r.error().message();
    EXPECT_EQ(LogoutCookies(gw).size(), static_cast<size_t>(tc.Logouts));
    // The traffic counters stay at zero in every failed ending.
    EXPECT_EQ((*c)->Counters()->Snapshot(), device::Traffic{});
    if (tc.Name == "login refused") {
      // A refused login never reaches the tunnel handshake.
      EXPECT_TRUE(gw.Requests("NET_EXTEND", "/").empty());
    }
  }
}

// The gateway keeps the login waiting, so the cancel arrives mid-login. `Run` must return within 3
// s without error and never attempt a handshake.
TEST(H3CClient, CancelDuringLoginEndsTheRunWithoutError) {
  Gateway gw;
  gw.HoldLogins(true);
  Logs logs;
  auto c = Client::New(GatewayConfig(gw, logs));
  ASSERT_TRUE(c.has_value());
  Running run;
  run.Start(**c);
  ASSERT_TRUE(Eventually([&] { return gw.HeldLogins() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  run.End();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(run.Result) << run.Result.error().message();
  EXPECT_TRUE(gw.Requests("NET_EXTEND", "/").empty());
}

TEST(H3CClient, LogoutFailureIsLogged) {
  Gateway gw;
  gw.FailLogouts(true);
  Logs logs;
  auto c = Client::New(GatewayConfig(gw, logs));
  ASSERT_TRUE(c.has_value());
  // With no device and no `TunName`, `Run` fails after logging in, as in the "no device" case. The
  // logout that follows gets a 500, and its failure is logged, not returned.
  ASSERT_FALSE((*c)->Run(rt::Context::background(), nullptr));
  EXPECT_EQ(LogoutCookies(gw).size(), 1u);
  EXPECT_TRUE(logs.HasPrefix("logout: control: logout: unexpected status 500"));
}

}  // namespace
