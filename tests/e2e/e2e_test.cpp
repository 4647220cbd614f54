// The built client against the built gateway simulator, as a user runs it: a saved
// profile, `tarnwick --headless`, curl through the local proxies or straight through the
// TUN interface, SIGTERM to disconnect. Faults come from the simulator's control socket.
#include <signal.h>

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace e2e {
namespace {

const std::string kIndexFor = std::string("Your tunnel address: ") + kClientIP;

ProfileSpec tunProfile() {
  ProfileSpec p;
  p.fields = {{"insecure", "true"}, {"tun_mode", "tun"}, {"tun_name", kTunName}};
  return p;
}

// The download of `n` bytes from the simulator's web site, checked against the content it
// generates.
void expectDownload(const rt::RunResult& r, const std::string& file, uint64_t n) {
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "200 " + std::to_string(n));
  EXPECT_EQ(sha256File(file), sha256Content(n));
}

TEST_F(E2E, UserspaceProxiesReachTheRemoteNetwork) {
  startGateway();
  writeProfile();
  startClient();
  waitConnected();
  auto out = clientOutput();
  EXPECT_NE(out.find("userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:1080"), std::string::npos) << out;
  EXPECT_NE(out.find("userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:8080"), std::string::npos) << out;

  // Names exist only in the simulator's name server, so a page by name proves that the
  // engine resolved it through the tunnel. Both listeners answer both protocols.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string host;
  } cases[] = {
      {"SOCKS5 by address", {"--socks5", "127.0.0.1:1080", "http://198.18.0.1/"}, "198.18.0.1"},
      {"SOCKS5 by name", {"--socks5-hostname", "127.0.0.1:1080", "http://intranet.demo/"}, "intranet.demo"},
      {"socks5h on the HTTP port", {"-x", "socks5h://127.0.0.1:8080", "http://www.intranet.demo/"}, "www.intranet.demo"},
      {"HTTP CONNECT", {"-p", "-x", "http://127.0.0.1:1080", "http://files.intranet.demo/"}, "files.intranet.demo"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = curl(c.args, 30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Host: " + c.host + "<br>" + kIndexFor), std::string::npos) << r.output;
  }
  EXPECT_TRUE(waitEvent("dns query name=www.intranet.demo rcode=0 answers=1 client=198.18.0.10", 5s)) << events();

  // Plain forward requests: two URLs on one kept-alive proxy connection.
  {
    auto r = curl({"-x", "http://127.0.0.1:8080", "-w", "%{http_code} %{num_connects}\\n", "-o", dir_->file("page"),
                   "-o", dir_->file("small"), "http://intranet.demo/", "http://198.18.0.1/download/1000"},
                  30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "200 1\n200 0\n");
    EXPECT_NE(ReadFile(dir_->file("page")).find("Host: intranet.demo<br>" + kIndexFor), std::string::npos);
    EXPECT_EQ(sha256File(dir_->file("small")), sha256Content(1000));
  }

  // A long transfer through the whole chain: curl, SOCKS5, the in-process stack, the
  // tunnel, the simulator's stack and web site.
  constexpr uint64_t kBig = 100 * 1024 * 1024;
  auto t0 = std::chrono::steady_clock::now();
  auto r = curl({"--socks5-hostname", "127.0.0.1:1080", "-w", "%{http_code} %{size_download}", "-o", dir_->file("big"),
                 "http://files.intranet.demo/download/" + std::to_string(kBig)},
                240);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "[ figure ] 100 MiB through SOCKS5 and the tunnel: " << secs << " s\n";
  expectDownload(r, dir_->file("big"), kBig);
  EXPECT_EQ(CountLinesWith(clientOutput(), "[state] "), 1u) << clientOutput();
  EXPECT_EQ(resolverCalls(), "") << "userspace mode must not touch any resolver";
}

TEST_F(E2E, TunModeInstallsAndRemovesTheNetworkConfiguration) {
  startGateway();
  auto addrBefore = inNs({"ip", "addr"}).output;
  auto routeBefore = inNs({"ip", "route"}).output;
  writeProfile(tunProfile());
  startClient();
  waitConnected();
  // "connected" comes with the tunnel's parameters; the interface is configured right after.
  ASSERT_TRUE(waitResolverCalls("resolvectl dns tw0 198.18.0.1\n")) << resolverCalls();

  auto link = inNs({"ip", "-o", "link", "show", "dev", kTunName});
  EXPECT_NE(link.output.find("mtu 1400"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  auto addr = inNs({"ip", "-4", "-o", "addr", "show", "dev", kTunName}).output;
  EXPECT_NE(addr.find(std::string("inet ") + kClientIP + "/24"), std::string::npos) << addr;
  auto routes = inNs({"ip", "route", "show", "dev", kTunName}).output;
  EXPECT_NE(routes.find("198.18.0.0/15 scope link"), std::string::npos) << routes;

  // The kernel's own TCP stack talks to the remote network through the interface.
  expectTrafficFlows({"-x", ""});
  constexpr uint64_t kSize = 8 * 1024 * 1024;
  auto r = curl({"-x", "", "-w", "%{http_code} %{size_download}", "-o", dir_->file("dl"),
                 std::string("http://") + kRemote + "/download/" + std::to_string(kSize)});
  expectDownload(r, dir_->file("dl"), kSize);

  EXPECT_EQ(stopClient(), 0);
  auto out = clientOutput();
  EXPECT_NE(out.find("[headless] disconnecting\u2026\n"), std::string::npos) << out;
  EXPECT_EQ(CountLinesWith(out, "[state] "), 2u) << out;
  EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos) << out;
  EXPECT_NE(inNs({"ip", "link", "show", "dev", kTunName}).status, 0) << "the TUN interface outlived the session";
  EXPECT_EQ(inNs({"ip", "addr"}).output, addrBefore);
  EXPECT_EQ(inNs({"ip", "route"}).output, routeBefore);
}

TEST_F(E2E, ReconnectsAfterTheTunnelDrops) {
  startGateway();
  writeProfile();
  startClient();
  waitConnected();
  expectTrafficFlows();

  // An abrupt end of the connection, and the gateway's own close frame: both are drops
  // that the session survives with the same cookie.
  struct Case {
    const char* cmd;
    const char* reply;
    const char* reason;
  } cases[] = {
      {"drop", "ok dropped=1", "reason=drop"},
      {"close", "ok closed=1", "reason=close"},
  };
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    n++;
    ASSERT_EQ(ctl(c.cmd), c.reply);
    EXPECT_TRUE(waitEvent(std::string("tunnel closed user=alice ip=198.18.0.10 ") + c.reason, 10s)) << events();
    ASSERT_TRUE(waitClientCount("session: reconnected on attempt 1", n, 30s)) << clientOutput();
    expectTrafficFlows();
  }
  auto out = clientOutput();
  EXPECT_EQ(CountLinesWith(out, "session: tunnel dropped ("), 2u) << out;
  EXPECT_EQ(CountLinesWith(out, "); reconnecting"), 2u) << out;
  EXPECT_EQ(CountLinesWith(out, "pump: server closed the connection"), 1u) << out;
  EXPECT_EQ(CountLinesWith(out, "[state] "), 1u) << "a reconnect is not a new state:\n" << out;
  EXPECT_EQ(CountLinesWith(events(), "login ok user=alice"), 1u) << events();
}

TEST_F(E2E, LogsInAgainWhenTheGatewayRefusesTheCookie) {
  startGateway();
  writeProfile();
  startClient();
  waitConnected();

  ASSERT_EQ(ctl("expire"), "ok expired=1");
  ASSERT_EQ(ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(waitClientLine("session: reconnected on attempt 1", 30s)) << clientOutput();
  auto out = clientOutput();
  EXPECT_NE(out.find("session: attempt 1: re-handshake failed: "), std::string::npos) << out;
  EXPECT_TRUE(waitEvent("tunnel refused cookie-unknown", 1s)) << events();
  EXPECT_EQ(CountLinesWith(events(), "login ok user=alice ip=198.18.0.10"), 2u) << events();
  expectTrafficFlows();
  EXPECT_EQ(CountLinesWith(clientOutput(), "[state] "), 1u) << clientOutput();

  // The logout carries the cookie of the second login, which the gateway knows.
  EXPECT_EQ(stopClient(), 0);
  EXPECT_TRUE(waitEvent("logout user=alice ip=198.18.0.10", 5s)) << events();
}

TEST_F(E2E, AppliesANetworkUpdateInTheMiddleOfTheSession) {
  startGateway();
  auto routeBefore = inNs({"ip", "route"}).output;
  writeProfile(tunProfile());
  startClient();
  waitConnected();
  ASSERT_TRUE(waitResolverCalls("resolvectl dns tw0 198.18.0.1\n")) << resolverCalls();

  ASSERT_EQ(ctl("update ROUTES=198.18.0.0/15,198.19.77.0/24 DNS=198.18.0.53"), "ok updated=1");
  ASSERT_TRUE(waitClientLine(
      "session: applied mid-session network update (routes=[198.18.0.0/15 198.19.77.0/24] dns=[198.18.0.53])", 10s))
      << clientOutput();
  auto routes = inNs({"ip", "route", "show", "dev", kTunName}).output;
  EXPECT_NE(routes.find("198.19.77.0/24 scope link"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.18.0.0/15 scope link"), std::string::npos) << routes;
  EXPECT_EQ(resolverCalls(), "resolvectl dns tw0 198.18.0.1\nresolvectl dns tw0 198.18.0.53\n");
  expectTrafficFlows({"-x", ""});
  EXPECT_EQ(CountLinesWith(clientOutput(), "[state] "), 1u) << clientOutput();

  EXPECT_EQ(stopClient(), 0);
  EXPECT_EQ(inNs({"ip", "route"}).output, routeBefore);
}

TEST_F(E2E, WrongPasswordEndsWithTheGatewaysMessage) {
  startGateway({"--fail-message", "Account or password is wrong"});
  writeProfile();
  startClient("not the password");
  auto line = waitClientLine("[state] ", 30s);
  ASSERT_TRUE(line) << clientOutput();
  EXPECT_EQ(*line, "[state] error: control: login failed: \"Account or password is wrong\"");
  EXPECT_TRUE(waitEvent("login fail user=alice", 1s)) << events();
  EXPECT_EQ(CountLinesWith(events(), "tunnel "), 0u) << events();
  EXPECT_EQ(CountLinesWith(clientOutput(), "userspace: "), 0u) << clientOutput();

  // The runner does not watch the state: it waits for the signal, then ends normally.
  EXPECT_FALSE(client_->Wait(300ms));
  EXPECT_EQ(stopClient(), 0);
  EXPECT_EQ(clientOutput().find("not the password"), std::string::npos);
}

TEST_F(E2E, UnreachableGatewayFailsAtTheFirstLogin) {
  // Nothing listens on the profile's port in this namespace.
  writeProfile();
  auto t0 = std::chrono::steady_clock::now();
  startClient();
  auto line = waitClientLine("[state] ", 30s);
  ASSERT_TRUE(line) << clientOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "a refused connection is not retried";
  EXPECT_EQ(line->rfind("[state] error: control: GET /client_getinfo.cgi: ", 0), 0u) << *line;
  auto out = clientOutput();
  EXPECT_NE(out.find("control: index probe failed: control: GET /svpn/index.cgi: "), std::string::npos) << out;
  EXPECT_EQ(CountLinesWith(out, "session: "), 0u) << out;
  EXPECT_FALSE(client_->Wait(300ms));
  EXPECT_EQ(stopClient(), 0);
}

TEST_F(E2E, GivesUpWhenTheGatewayStaysAway) {
  startGateway();
  writeProfile();
  startClient();
  waitConnected();

  auto t0 = std::chrono::steady_clock::now();
  stopGateway();
  // Six attempts, each after the fixed 5-second wait, each with a failed re-login.
  auto line = waitClientLine("[state] error", 90s);
  ASSERT_TRUE(line) << clientOutput();
  EXPECT_EQ(*line, "[state] error: session: reconnect failed after 6 attempts");
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 25s);
  auto out = clientOutput();
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(CountLinesWith(out, "session: attempt " + std::to_string(i) + ": re-handshake failed: "), 1u) << out;
    EXPECT_EQ(CountLinesWith(out, "session: attempt " + std::to_string(i) + ": re-login failed: "), 1u) << out;
  }
  EXPECT_EQ(CountLinesWith(out, "session: attempt 7"), 0u) << out;
  EXPECT_NE(out.find("\nlogout: control: logout: "), std::string::npos) << out;
  EXPECT_EQ(stopClient(), 0);
}

TEST_F(E2E, DisconnectLogsOutAtTheGateway) {
  startGateway();
  writeProfile();
  startClient();
  waitConnected();
  expectTrafficFlows();
  EXPECT_EQ(CountLinesWith(events(), "logout"), 0u);

  EXPECT_EQ(stopClient(), 0);
  auto lines = SplitLines(clientOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[headless] disconnecting\u2026");
  EXPECT_EQ(lines.back(), "[state] disconnected");
  EXPECT_TRUE(waitEvent("logout user=alice ip=198.18.0.10", 5s)) << events();
  EXPECT_TRUE(waitEvent("tunnel closed user=alice ip=198.18.0.10 reason=eof", 5s)) << events();
  EXPECT_EQ(ctl("status"), "ok family=h3c tunnels=0 sessions=0 addresses=-");
}

// The first Ctrl-C waits for the gateway to answer the logout; a second one ends the client
// at once, and the network configuration goes with it. TUN mode, so there is a route to
// leave behind.
TEST_F(E2E, SecondInterruptEndsPromptlyAndLeavesNoRoute) {
  startGateway();
  auto route_before = inNs({"ip", "route"}).output;
  // Longer than the client's own limit on the logout, so only the second Ctrl-C can end it soon.
  ASSERT_EQ(ctl("logout-delay 30"), "ok logout-delay=30");
  writeProfile(tunProfile());
  startClient();
  waitConnected();
  ASSERT_TRUE(waitResolverCalls("resolvectl dns tw0 198.18.0.1\n")) << resolverCalls();
  ASSERT_NE(inNs({"ip", "route"}).output, route_before);

  ASSERT_EQ(::kill(client_->pid(), SIGINT), 0);
  ASSERT_TRUE(waitClientLine("[headless] disconnecting", 5s)) << clientOutput();
  EXPECT_FALSE(client_->Wait(1500ms)) << "ended without waiting for the logout";
  ASSERT_EQ(::kill(client_->pid(), SIGINT), 0);
  auto st = client_->Wait(4s);
  ASSERT_TRUE(st) << "still running after the second Ctrl-C";
  EXPECT_EQ(*st, 0);

  auto out = clientOutput();
  EXPECT_NE(out.find("[headless] stopping now: the logout is abandoned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos) << out;
  EXPECT_EQ(inNs({"ip", "route"}).output, route_before);
  EXPECT_NE(inNs({"ip", "link", "show", "dev", kTunName}).status, 0) << "the TUN interface outlived the session";
}

}  // namespace
}  // namespace e2e
