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

const std::string IndexFor = std::string("Your tunnel address: ") + KClientIp;

ProfileSpec TunProfile() {
  ProfileSpec p;
  p.Fields = {{"insecure", "true"}, {"tun_mode", "tun"}, {"tun_name", TunName}};
  return p;
}

// The download of `n` bytes from the simulator's web site, checked against the content it
// generates.
void ExpectDownload(const rt::RunResult& r, const std::string& file, uint64_t n) {
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "200 " + std::to_string(n));
  EXPECT_EQ(Sha256File(file), Sha256Content(n));
}

TEST_F(E2E, UserspaceProxiesReachTheRemoteNetwork) {
  StartGateway();
  WriteProfile();
  StartClient();
  WaitConnected();
  auto out = ClientOutput();
  EXPECT_NE(out.find("userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:1080"), std::string::npos) << out;
  EXPECT_NE(out.find("userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:8080"), std::string::npos) << out;

  // Names exist only in the simulator's name server, so a page by name proves that the
  // engine resolved it through the tunnel. Both listeners answer both protocols.
  ExpectPages({
      {"SOCKS5 by address", {"--socks5", "127.0.0.1:1080", "http://198.18.0.1/"}, "198.18.0.1"},
      {"SOCKS5 by name", {"--socks5-hostname", "127.0.0.1:1080", "http://intranet.demo/"}, "intranet.demo"},
      {"socks5h on the HTTP port", {"-x", "socks5h://127.0.0.1:8080", "http://www.intranet.demo/"}, "www.intranet.demo"},
      {"HTTP CONNECT", {"-p", "-x", "http://127.0.0.1:1080", "http://files.intranet.demo/"}, "files.intranet.demo"},
  });
  EXPECT_TRUE(WaitEvent("dns query name=www.intranet.demo rcode=0 answers=1 client=198.18.0.10", 5s)) << GetEvents();

  // Plain forward requests: two URLs on one kept-alive proxy connection.
  {
    auto r = Curl({"-x", "http://127.0.0.1:8080", "-w", "%{http_code} %{num_connects}\\n", "-o", dir_->File("page"),
                   "-o", dir_->File("small"), "http://intranet.demo/", "http://198.18.0.1/download/1000"},
                  30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "200 1\n200 0\n");
    EXPECT_NE(ReadFile(dir_->File("page")).find("Host: intranet.demo<br>" + IndexFor), std::string::npos);
    EXPECT_EQ(Sha256File(dir_->File("small")), Sha256Content(1000));
  }

  // A long transfer through the whole chain: curl, SOCKS5, the in-process stack, the
  // tunnel, the simulator's stack and web site.
  constexpr uint64_t k_big = 100 * 1024 * 1024;
  auto t0 = std::chrono::steady_clock::now();
  auto r = Curl({"--socks5-hostname", "127.0.0.1:1080", "-w", "%{http_code} %{size_download}", "-o", dir_->File("big"),
                 "http://files.intranet.demo/download/" + std::to_string(k_big)},
                240);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cout << "[ figure ] 100 MiB through SOCKS5 and the tunnel: " << secs << " s\n";
  ExpectDownload(r, dir_->File("big"), k_big);
  EXPECT_EQ(CountLinesWith(ClientOutput(), "[state] "), 1u) << ClientOutput();
  EXPECT_EQ(ResolverCalls(), "") << "userspace mode must not touch any resolver";
}

TEST_F(E2E, TunModeInstallsAndRemovesTheNetworkConfiguration) {
  StartGateway();
  auto addr_before = InNs({"ip", "addr"}).output;
  auto route_before = InNs({"ip", "route"}).output;
  WriteProfile(TunProfile());
  StartClient();
  WaitConnected();
  // "connected" comes with the tunnel's parameters; the interface is configured right after.
  ASSERT_TRUE(WaitResolverCalls("resolvectl dns tw0 198.18.0.1\n")) << ResolverCalls();

  auto link = InNs({"ip", "-o", "link", "show", "dev", TunName});
  EXPECT_NE(link.output.find("mtu 1400"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  auto addr = InNs({"ip", "-4", "-o", "addr", "show", "dev", TunName}).output;
  EXPECT_NE(addr.find(std::string("inet ") + KClientIp + "/24"), std::string::npos) << addr;
  auto routes = InNs({"ip", "route", "show", "dev", TunName}).output;
  EXPECT_NE(routes.find("198.18.0.0/15 scope link"), std::string::npos) << routes;

  // The kernel's own TCP stack talks to the remote network through the interface.
  ExpectTrafficFlows({"-x", ""});
  constexpr uint64_t k_size = 8 * 1024 * 1024;
  auto r = Curl({"-x", "", "-w", "%{http_code} %{size_download}", "-o", dir_->File("dl"),
                 std::string("http://") + Remote + "/download/" + std::to_string(k_size)});
  ExpectDownload(r, dir_->File("dl"), k_size);

  EXPECT_EQ(StopClient(), 0);
  auto out = ClientOutput();
  EXPECT_NE(out.find("[headless] disconnecting\u2026\n"), std::string::npos) << out;
  EXPECT_EQ(CountLinesWith(out, "[state] "), 2u) << out;
  EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos) << out;
  EXPECT_NE(InNs({"ip", "link", "show", "dev", TunName}).status, 0) << "the TUN interface outlived the session";
  EXPECT_EQ(InNs({"ip", "addr"}).output, addr_before);
  EXPECT_EQ(InNs({"ip", "route"}).output, route_before);
}

TEST_F(E2E, ReconnectsAfterTheTunnelDrops) {
  StartGateway();
  WriteProfile();
  StartClient();
  WaitConnected();
  ExpectTrafficFlows();

  // An abrupt end of the connection, and the gateway's own close frame: both are drops
  // that the session survives with the same cookie.
  struct Case {
    const char* Cmd;
    const char* Reply;
    const char* Reason;
  } cases[] = {
      {"drop", "ok dropped=1", "reason=drop"},
      {"close", "ok closed=1", "reason=close"},
  };
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.Cmd);
    n++;
    ASSERT_EQ(Ctl(c.Cmd), c.Reply);
    EXPECT_TRUE(WaitEvent(std::string("tunnel closed user=alice ip=198.18.0.10 ") + c.Reason, 10s)) << GetEvents();
    ASSERT_TRUE(WaitClientCount("session: reconnected on attempt 1", n, 30s)) << ClientOutput();
    ExpectTrafficFlows();
  }
  auto out = ClientOutput();
  EXPECT_EQ(CountLinesWith(out, "session: tunnel dropped ("), 2u) << out;
  EXPECT_EQ(CountLinesWith(out, "); reconnecting"), 2u) << out;
  EXPECT_EQ(CountLinesWith(out, "pump: server closed the connection"), 1u) << out;
  EXPECT_EQ(CountLinesWith(out, "[state] "), 1u) << "a reconnect is not a new state:\n" << out;
  EXPECT_EQ(CountLinesWith(GetEvents(), "login ok user=alice"), 1u) << GetEvents();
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

TEST_F(E2E, UnreachableGatewayFailsAtTheFirstLogin) {
  // Nothing listens on the profile's port in this namespace.
  WriteProfile();
  auto t0 = std::chrono::steady_clock::now();
  StartClient();
  auto line = WaitClientLine("[state] ", 30s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "a refused connection is not retried";
  EXPECT_EQ(line->rfind("[state] error: control: GET /client_getinfo.cgi: ", 0), 0u) << *line;
  auto out = ClientOutput();
  EXPECT_NE(out.find("control: index probe failed: control: GET /svpn/index.cgi: "), std::string::npos) << out;
  EXPECT_EQ(CountLinesWith(out, "session: "), 0u) << out;
  EXPECT_FALSE(client_->Wait(300ms));
  EXPECT_EQ(StopClient(), 0);
}

TEST_F(E2E, GivesUpWhenTheGatewayStaysAway) {
  StartGateway();
  WriteProfile();
  StartClient();
  WaitConnected();

  auto t0 = std::chrono::steady_clock::now();
  StopGateway();
  // Six attempts, each after the fixed 5-second wait, each with a failed re-login.
  auto line = WaitClientLine("[state] error", 90s);
  ASSERT_TRUE(line) << ClientOutput();
  EXPECT_EQ(*line, "[state] error: session: reconnect failed after 6 attempts");
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 25s);
  auto out = ClientOutput();
  for (int i = 1; i <= 6; i++) {
    EXPECT_EQ(CountLinesWith(out, "session: attempt " + std::to_string(i) + ": re-handshake failed: "), 1u) << out;
    EXPECT_EQ(CountLinesWith(out, "session: attempt " + std::to_string(i) + ": re-login failed: "), 1u) << out;
  }
  EXPECT_EQ(CountLinesWith(out, "session: attempt 7"), 0u) << out;
  EXPECT_NE(out.find("\nlogout: control: logout: "), std::string::npos) << out;
  EXPECT_EQ(StopClient(), 0);
}

TEST_F(E2E, DisconnectLogsOutAtTheGateway) {
  StartGateway();
  WriteProfile();
  StartClient();
  WaitConnected();
  ExpectTrafficFlows();
  EXPECT_EQ(CountLinesWith(GetEvents(), "logout"), 0u);

  EXPECT_EQ(StopClient(), 0);
  auto lines = SplitLines(ClientOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[headless] disconnecting\u2026");
  EXPECT_EQ(lines.back(), "[state] disconnected");
  EXPECT_TRUE(WaitEvent("logout user=alice ip=198.18.0.10", 5s)) << GetEvents();
  EXPECT_TRUE(WaitEvent("tunnel closed user=alice ip=198.18.0.10 reason=eof", 5s)) << GetEvents();
  EXPECT_EQ(Ctl("status"), "ok family=h3c tunnels=0 sessions=0 addresses=-");
}

// The first Ctrl-C waits for the gateway to answer the logout; a second one ends the client
// at once, and the network configuration goes with it. TUN mode, so there is a route to
// leave behind.
TEST_F(E2E, SecondInterruptEndsPromptlyAndLeavesNoRoute) {
  StartGateway();
  auto route_before = InNs({"ip", "route"}).output;
  // Longer than the client's own limit on the logout, so only the second Ctrl-C can end it soon.
  ASSERT_EQ(Ctl("logout-delay 30"), "ok logout-delay=30");
  WriteProfile(TunProfile());
  StartClient();
  WaitConnected();
  ASSERT_TRUE(WaitResolverCalls("resolvectl dns tw0 198.18.0.1\n")) << ResolverCalls();
  ASSERT_NE(InNs({"ip", "route"}).output, route_before);

  ASSERT_EQ(::kill(client_->Pid(), SIGINT), 0);
  ASSERT_TRUE(WaitClientLine("[headless] disconnecting", 5s)) << ClientOutput();
  EXPECT_FALSE(client_->Wait(1500ms)) << "ended without waiting for the logout";
  ASSERT_EQ(::kill(client_->Pid(), SIGINT), 0);
  auto st = client_->Wait(4s);
  ASSERT_TRUE(st) << "still running after the second Ctrl-C";
  EXPECT_EQ(*st, 0);

  auto out = ClientOutput();
  EXPECT_NE(out.find("[headless] stopping now: the logout is abandoned\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos) << out;
  EXPECT_EQ(InNs({"ip", "route"}).output, route_before);
  EXPECT_NE(InNs({"ip", "link", "show", "dev", TunName}).status, 0) << "the TUN interface outlived the session";
}

}  // namespace
}  // namespace e2e
