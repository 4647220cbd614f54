#include "tests/support/logs.hpp"
#include "h3c/client/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "h3c/svpn/tunnel/conn.hpp"
#include "pkg/device/channel.hpp"
#include "tests/h3c/client/gateway.hpp"

using namespace h3c::client;
using namespace std::chrono_literals;
using testgw::eventually;
using testgw::Gateway;

namespace {

using Logs = testsupport::LogRecorder;

TEST(H3CGatewayURL, Forms) {
  struct Case {
    std::string in, host, hostname, base, tunnel;
  };
  const std::vector<Case> cases = {
      {"gw.example:4433", "gw.example:4433", "gw.example", "https://gw.example:4433", "gw.example:4433"},
      {"https://gw.example:4433/svpn/index.cgi?x=1#top", "gw.example:4433", "gw.example", "https://gw.example:4433",
       "gw.example:4433"},
      // The tunnel is TLS whatever the scheme: without a port it dials 443.
      {"HTTP://10.0.0.1", "10.0.0.1", "10.0.0.1", "http://10.0.0.1", "10.0.0.1:443"},
      {"https://user:pw@gw.example:443/", "gw.example:443", "gw.example", "https://gw.example:443", "gw.example:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", "2001:db8::1", "https://[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2001:db8::1]", "[2001:db8::1]", "2001:db8::1", "https://[2001:db8::1]", "[2001:db8::1]:443"},
      {"gw.example", "gw.example", "gw.example", "https://gw.example", "gw.example:443"},
      {"https://user@gw.example/x", "gw.example", "gw.example", "https://gw.example", "gw.example:443"},
  };
  for (auto& c : cases) {
    auto u = parseGatewayURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Hostname, c.hostname) << c.in;
    EXPECT_EQ(u->Base, c.base) << c.in;
    EXPECT_EQ(u->TunnelAddr, c.tunnel) << c.in;
  }
}

TEST(H3CClientNew, Refusals) {
  struct Case {
    std::string server, user, want;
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
      {"gw.example:443\t", "alice", "client: invalid Server \"gw.example:443\\t\""},
  };
  for (auto& c : cases) {
    Config cfg;
    cfg.Server = c.server;
    cfg.User = c.user;
    auto cl = Client::New(cfg);
    ASSERT_FALSE(cl.has_value()) << c.server;
    EXPECT_EQ(cl.error().message(), c.want) << c.server;
  }
}

TEST(H3CClientNew, Defaults) {
  struct Case {
    Config in;
    rt::Duration timeout, reauth;
    int mtu, version;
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
  for (auto c : cases) {
    c.in.Server = "127.0.0.1:1";
    c.in.User = "alice";
    auto cl = Client::New(c.in);
    ASSERT_TRUE(cl.has_value()) << cl.error().message();
    const Config& got = (*cl)->config();
    EXPECT_EQ(got.Timeout, c.timeout);
    EXPECT_EQ(got.ReauthInterval, c.reauth);
    EXPECT_EQ(got.MTU, c.mtu);
    EXPECT_EQ(got.HandshakeVersion, c.version);
  }
}

TEST(H3CResolveIPv4, Forms) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"198.18.3.4", "198.18.3.4"},
      {"::ffff:198.18.3.4", "198.18.3.4"},
      {"::1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      // Names go through the system resolver; localhost is answered from the hosts file.
      {"localhost", "127.0.0.1"},
  };
  for (auto& c : cases) {
    auto a = resolveIPv4(c.host);
    if (!c.want) {
      EXPECT_FALSE(a.has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.host;
    EXPECT_TRUE(a->is4_form()) << c.host;
    EXPECT_EQ(a->text(), *c.want);
  }
}

Config gatewayConfig(Gateway& gw, Logs& logs) {
  Config c;
  c.Server = gw.hostPort();
  c.User = "alice";
  c.Password = "pw";
  c.MAC = "00-11-22-33-44-55";
  c.Insecure = true;
  c.Timeout = 5s;
  c.ReauthInterval = 100ms;
  c.Logf = logs.sink();
  return c;
}

TEST(H3CClient, LoginKeepsTheSessionAndLogoutUsesItsURLAndCookie) {
  Gateway gw;
  gw.setLogoutURL("/custom/bye.cgi");
  Logs logs;
  auto cfg = gatewayConfig(gw, logs);
  std::vector<std::string> seen;
  cfg.OnSession = [&](const h3c::svpn::control::Session& s) { seen.push_back(s.SvpnGInfo); };
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.has_value()) << c.error().message();

  // Nothing to log out of before a login.
  EXPECT_FALSE((*c)->Logout(rt::Context::background()));
  EXPECT_TRUE(gw.logoutCookies().empty());

  ASSERT_TRUE((*c)->Login(rt::Context::background()).has_value());
  auto second = (*c)->Login(rt::Context::background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->SvpnGInfo, "ck2");
  EXPECT_EQ(seen, (std::vector<std::string>{"ck1", "ck2"}));

  EXPECT_FALSE((*c)->Logout(rt::Context::background()));
  EXPECT_EQ(gw.logoutCookies(), (std::vector<std::string>{"ck2"}));

  // The login itself: Chinese interface language and the Windows OS name by default.
  auto reqs = gw.requests();
  auto login = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.path == "/_xml/login.cgi"; });
  ASSERT_NE(login, reqs.end());
  EXPECT_NE(login->body.find("%3Clanguage%3ECN%3C%2Flanguage%3E"), std::string::npos) << login->body;
  EXPECT_NE(login->body.find("Windows"), std::string::npos);
  EXPECT_NE(login->body.find("00-11-22-33-44-55"), std::string::npos);
}

TEST(H3CClient, NoLogoutURLMeansNoLogout) {
  Gateway gw;
  gw.setLogoutURL("");
  Logs logs;
  auto c = Client::New(gatewayConfig(gw, logs));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Login(rt::Context::background()).has_value());
  size_t before = gw.requests().size();
  EXPECT_FALSE((*c)->Logout(rt::Context::background()));
  EXPECT_EQ(gw.requests().size(), before);
}

// Runs the client over a packet channel until `steps` is done, then ends the run.
struct Running {
  std::shared_ptr<device::Channel> ch = std::make_shared<device::Channel>(256, 256);
  device::PacketDevice& dev = ch->TunnelSide();
  std::pair<rt::Context, std::function<void()>> ctx = rt::Context::background().with_cancel();
  std::pair<Stats, rt::Error> result;
  std::atomic<bool> done{false};
  std::jthread th;

  void start(Client& c) {
    th = std::jthread([this, &c] {
      result = c.Run(ctx.first, &dev);
      done = true;
    });
  }
  void end() {
    ctx.second();
    th.join();
  }
};

TEST(H3CClient, RunDialsTheServerAsWrittenAndCountsPackets) {
  struct Case {
    int version;
    bool noKeepAlive;
  };
  for (auto tc : {Case{0, false}, Case{2, true}}) {
    SCOPED_TRACE(tc.version);
    Gateway gw;
    gw.setParams([](int) { return Gateway::params("198.18.40.6", "KEEPALIVETIME: 30\r\n"); });
    Logs logs;
    auto cfg = gatewayConfig(gw, logs);
    cfg.HandshakeVersion = tc.version;
    cfg.NoKeepAlive = tc.noKeepAlive;
    std::mutex mu;
    std::vector<Params> params;
    cfg.OnParams = [&](const Params& p) {
      std::lock_guard lk(mu);
      params.push_back(p);
    };
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.has_value());
    Running run;
    run.start(**c);
    ASSERT_TRUE(eventually([&] { return gw.tunnelUp(); }));

    // Gateway to device, and device to gateway.
    auto pkt = testgw::udpPacket("198.18.77.1", 53, "198.18.40.6", 5353, "hello");
    ASSERT_TRUE(gw.sendPacket(pkt));
    ASSERT_TRUE(gw.sendPacket(pkt));
    std::vector<uint8_t> buf(2000);
    for (int i = 0; i < 2; i++) {
      auto n = run.ch->ReadPacket(buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)), pkt);
    }
    auto out = testgw::udpPacket("198.18.40.6", 5353, "198.18.77.1", 53, "query");
    ASSERT_TRUE(run.ch->WritePacket(out).has_value());
    ASSERT_TRUE(eventually([&] { return gw.packets().size() == 1; }));
    EXPECT_EQ(gw.packets()[0], out);

    run.end();
    EXPECT_FALSE(run.result.second) << run.result.second.message();
    EXPECT_EQ(run.result.first.RxPackets, 2u);
    EXPECT_EQ(run.result.first.RxBytes, 2 * pkt.size());
    EXPECT_EQ(run.result.first.TxPackets, 1u);
    EXPECT_EQ(run.result.first.TxBytes, out.size());

    auto hs = gw.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0], h3c::svpn::tunnel::BuildHandshakeRequest(tc.version == 0 ? 1 : tc.version, gw.hostPort(), "ck1",
                                                              "00-11-22-33-44-55"));
    std::lock_guard lk(mu);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].KeepAlive, tc.noKeepAlive ? 0s : 30s);
    EXPECT_EQ(gw.logoutCookies(), (std::vector<std::string>{"ck1"}));
  }
}

// With verification on, a private CA given as RootCAs is trusted by the control plane and
// by the tunnel alike; without it the gateway's certificate is refused.
TEST(H3CClient, RootCAsServeBothPlanes) {
  for (bool withCA : {true, false}) {
    SCOPED_TRACE(withCA);
    Gateway gw;
    Logs logs;
    auto cfg = gatewayConfig(gw, logs);
    cfg.Insecure = false;
    if (withCA) cfg.RootCAs = testpeer::cert().cert_pem;
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.has_value());
    Running run;
    run.start(**c);
    if (withCA) {
      ASSERT_TRUE(eventually([&] { return gw.tunnelUp(); }));
      run.end();
      EXPECT_FALSE(run.result.second) << run.result.second.message();
    } else {
      run.th.join();
      ASSERT_TRUE(run.result.second);
      EXPECT_TRUE(run.result.second.message().starts_with("control: GET /client_getinfo.cgi: "))
          << run.result.second.message();
      EXPECT_TRUE(gw.requests().empty());
    }
  }
}

TEST(H3CClient, RunLogsInAgainWhenTheCookieIsRefused) {
  Gateway gw;
  std::atomic<int> n{0};
  gw.setParams([&](int) { return Gateway::params(++n == 1 ? "198.18.40.6" : "198.18.40.7"); });
  Logs logs;
  auto cfg = gatewayConfig(gw, logs);
  std::mutex mu;
  std::vector<std::string> ips;
  cfg.OnParams = [&](const Params& p) {
    std::lock_guard lk(mu);
    ips.push_back(h3c::svpn::tunnel::AddrText(p.IP));
  };
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.has_value());
  Running run;
  run.start(**c);
  ASSERT_TRUE(eventually([&] { return gw.tunnelUp(); }));
  // Another login elsewhere invalidates the session's cookie: the redial is refused, the
  // supervisor logs in again and the tunnel comes back with new parameters.
  auto other = Client::New(cfg);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->Login(rt::Context::background()).has_value());
  gw.dropTunnel();
  ASSERT_TRUE(eventually([&] { return logs.hasPrefix("session: reconnected"); }));
  run.end();
  EXPECT_EQ(gw.logins(), 3);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(ips, (std::vector<std::string>{"198.18.40.6", "198.18.40.7"}));
  }
  // The logout uses the newest session.
  EXPECT_EQ(gw.logoutCookies(), (std::vector<std::string>{"ck3"}));
}

TEST(H3CClient, RunEndings) {
  struct Case {
    std::string name;
    std::function<void(Gateway&, Config&)> setup;
    std::string wantPrefix, wantSuffix;
    int logouts;
  };
  const std::vector<Case> cases = {
      {"login refused",
       [](Gateway& gw, Config&) { gw.setLoginResult("failure"); },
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
       [](Gateway& gw, Config&) { gw.setTunnelStatus("HTTP/1.1 503 Service Unavailable"); },
       "tunnel: ", "", 1},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gateway gw;
    Logs logs;
    auto cfg = gatewayConfig(gw, logs);
    tc.setup(gw, cfg);
    auto c = Client::New(cfg);
    ASSERT_TRUE(c.has_value());
    bool device = tc.name.find("handshake") != std::string::npos;
    std::shared_ptr<device::Channel> ch = std::make_shared<device::Channel>(4, 4);
    device::PacketDevice& dev = ch->TunnelSide();
    auto [stats, err] = (*c)->Run(rt::Context::background(), device ? &dev : nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(tc.wantPrefix)) << err.message();
    EXPECT_TRUE(err.message().ends_with(tc.wantSuffix)) << err.message();
    EXPECT_EQ(gw.logoutCookies().size(), static_cast<size_t>(tc.logouts));
    EXPECT_EQ(stats, Stats{});
    if (tc.name == "login refused") {
      EXPECT_TRUE(gw.handshakes().empty());
    }
  }
}

TEST(H3CClient, CancelDuringLoginEndsTheRunWithoutError) {
  Gateway gw;
  gw.holdLogins(true);
  Logs logs;
  auto c = Client::New(gatewayConfig(gw, logs));
  ASSERT_TRUE(c.has_value());
  Running run;
  run.start(**c);
  ASSERT_TRUE(eventually([&] { return gw.heldLogins() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  run.end();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(run.result.second) << run.result.second.message();
  EXPECT_TRUE(gw.handshakes().empty());
}

TEST(H3CClient, LogoutFailureIsLogged) {
  Gateway gw;
  gw.failLogouts(true);
  Logs logs;
  auto c = Client::New(gatewayConfig(gw, logs));
  ASSERT_TRUE(c.has_value());
  auto [stats, err] = (*c)->Run(rt::Context::background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(gw.logoutCookies().size(), 1u);
  EXPECT_TRUE(logs.hasPrefix("logout: control: logout: unexpected status 500"));
}

}  // namespace
