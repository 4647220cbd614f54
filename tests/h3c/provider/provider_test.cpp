/*
 * Tests the H3C provider end to end against simulated gateways: its description and field parsing,
 * refused connects, userspace sessions whose SOCKS5 and HTTP proxies send traffic into the tunnel,
 * reconnects, ways of ending a session, and TUN mode inside a private network namespace. Gateway
 * runs a simulator in this process that records packets, handshakes and logout cookies, while
 * gatesim_test::Sim runs one as its own process. Live owns a session and its ObserverRecorder, and
 * always ends the session before the recorder's raw Session pointer could dangle. Packet checks
 * poll the gateway's capture through WaitPacket until a matcher fits or the limit passes.
 */
#include "h3c/provider/provider.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/h3c_gateway.hpp"
#include "tests/support/ip_packets.hpp"
#include "tests/support/observer.hpp"
#include "tests/tools/gatesim/sim.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

constexpr const char* KIp = "198.18.40.6";
constexpr const char* Remote = "198.18.77.1";
// Wait limit for reconnects, which take longer than the default wait used by Eventually.
constexpr auto Long = 20s;

using Recorder = testsupport::ObserverRecorder;
namespace pk = testsupport;

// The simulator's H3C gateway in this process, answering every tunnel by default with the
// shortest reply a gateway gives: the address KIp, its /24 and the gateway, no routes, no
// DNS, no keep-alive.
struct Gateway : testsupport::H3CGateway {
  // The int passed to the parameter function is the tunnel's index, 0 for the first, so a test can
  // hand a reconnect a different reply by calling SetParams again.
  explicit Gateway(tools::gatesim::Options o = DefaultOptions()) : H3CGateway(std::move(o)) {
    SetParams([](int) { return Params(KIp); });
  }
  // The session's cookie, as the first tunnel presented it.
  std::string Cookie() {
    // Returns "" before any tunnel has arrived; tests compare it with the logout cookies and
    // search the logs for it.
    auto c = TunnelCookies();
    return c.empty() ? "" : c.front();
  }
};

// Free ports for the local proxies, so that test processes can run side by side.
h3c::provider::Provider TestProvider() { return h3c::provider::Provider({"127.0.0.1:0", "127.0.0.1:0"}); }

// Starts from DefaultProfile, so insecure "true", tun_mode "auto" and mtu "1400" hold unless
// fields overrides them; an empty value in fields still replaces the default. The default options
// turn the routed proxy off.
core::ConnectRequest Request(const std::string& gateway, const core::Map& fields = {},
                             core::Map options = {{"route_proxy_enabled", "false"}}) {
  core::ConnectRequest r;
  r.Profile = h3c::provider::Provider().DefaultProfile();
  r.Profile.Gateway = gateway;
  r.Profile.Account = "alice";
  for (auto& [k, v] : fields) r.Profile.Fields[k] = v;
  r.Secret = "pw";
  r.Options = std::move(options);
  return r;
}

// A running session and its recorder.
struct Live {
  // Rec is shared with the session, which reports to it, while S is the caller's handle;
  // Rec->Session lets the recorder reach the session from its callbacks.
  std::shared_ptr<Recorder> Rec = std::make_shared<Recorder>();
  std::shared_ptr<core::Session> S;

  ::testing::AssertionResult Connect(h3c::provider::Provider& p, const core::ConnectRequest& req) {
    // Connect returns as soon as the session exists; login and tunnel proceed in the background
    // and are seen through Rec.
    auto r = p.Connect(rt::Context::background(), req, Rec);
    if (!r) return ::testing::AssertionFailure() << r.error().message();
    S = *r;
    Rec->Session = S.get();
    return ::testing::AssertionSuccess();
  }
  // Disconnects, waits for the final state, then clears the recorder's raw pointer before dropping
  // the handle, so the recorder never points at a freed session. Calling it twice is harmless
  // because S is empty the second time.
  void End() {
    if (!S) return;
    S->Disconnect();
    Rec->WaitEnd();
    Rec->Session = nullptr;
    S.reset();
  }
  // Ends the session even when an ASSERT returned early from the test, so no session outlives its
  // gateway.
  ~Live() { End(); }
};

// Asks the SOCKS5 proxy for a TCP connection to ip:port and leaves the request pending: the
// proxy's stack then sends its SYN into the tunnel.
std::unique_ptr<rt::FdStream> SocksConnect(const std::string& proxy, const char* ip, uint16_t port) {
  auto c = rt::dial_tcp(rt::Context::background(), proxy, 3s);
  if (!c) return nullptr;
  // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication); the proxy must
  // answer {5, 0}.
  uint8_t hello[] = {5, 1, 0};
  if (!(*c)->write(rt::CBytes(hello, 3))) return nullptr;
  uint8_t ans[2];
  (*c)->set_read_deadline(rt::Clock::now() + 3s);
  if (!rt::read_full(**c, rt::Bytes(ans, 2)) || ans[0] != 5 || ans[1] != 0) return nullptr;
  auto a = pk::Ip4(ip);
  // CONNECT request: version 5, command 1 (CONNECT), reserved 0, address type 1 (IPv4), four
  // address bytes, then the port high byte first; e.g. port 8080 becomes 0x1F, 0x90.
  uint8_t req[] = {5, 1, 0, 1, a[0], a[1], a[2], a[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!(*c)->write(rt::CBytes(req, sizeof req))) return nullptr;
  // Every failure above returns nullptr, which the tests catch with ASSERT_TRUE(socks).
  return std::move(*c);
}

// The same through the HTTP proxy with CONNECT.
std::unique_ptr<rt::FdStream> HttpConnect(const std::string& proxy, const char* ip, uint16_t port) {
  auto c = rt::dial_tcp(rt::Context::background(), proxy, 3s);
  if (!c) return nullptr;
  // The proxy's response is never read; the tests only look for the SYN this request makes the
  // engine send.
  std::string req = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", ip, port);
  if (!(*c)->write(req)) return nullptr;
  return std::move(*c);
}

// The first packet the gateway received that matches.
std::optional<pk::Seen> SeenPacket(Gateway& gw, const std::function<bool(const pk::Seen&)>& match) {
  // Scans every packet captured so far on each call, so the earliest match wins; packets that
  // pk::Parse cannot read are skipped.
  for (auto& p : gw.Packets())
    if (auto s = pk::Parse(p); s && match(*s)) return s;
  return std::nullopt;
}

std::optional<pk::Seen> WaitPacket(Gateway& gw, const std::function<bool(const pk::Seen&)>& match,
                                       std::chrono::milliseconds limit = 10s) {
  std::optional<pk::Seen> got;
  // got is assigned inside the polled predicate, so it holds the last result; on timeout it stays
  // std::nullopt and the caller's ASSERT fails.
  Eventually([&] { return (got = SeenPacket(gw, match)).has_value(); }, limit);
  return got;
}

auto SynTo(const char* dst, uint16_t port) {
  // Copies dst into a std::string so the matcher does not rely on the caller's pointer. Protocol 6
  // is TCP, and 0x02 is the SYN bit of the TCP flags.
  return [dst = std::string(dst), port](const pk::Seen& s) {
    return s.Proto == 6 && s.Dst == dst && s.Dport == port && (s.TcpFlags & 0x02);
  };
}

auto EchoReplyFrom(const std::string& src) {
  // Protocol 1 is ICMP and type 0 is an echo reply, which tells the engine's answer apart from the
  // echo request the test injects.
  return [src](const pk::Seen& s) { return s.Proto == 1 && s.IcmpType == 0 && s.Src == src; };
}

// The simulator's H3C gateway, as its own process: its remote network is a TCP/IP stack of
// the same kind as the session's engine, and there is one of those per process.
core::ConnectRequest SimRequest(const std::string& gateway, const core::Map& fields = {}) {
  // Uses the simulator process's own password in place of Request's "pw"; the other fields and
  // options stay as Request builds them.
  auto r = Request(gateway, fields);
  r.Secret = gatesim_test::Password;
  return r;
}

// --- description ---

TEST(H3CProvider, Description) {
  h3c::provider::Provider p;
  EXPECT_EQ(p.ID(), "h3c");
  EXPECT_EQ(p.Name(), "H3C iNode SSL VPN");
  EXPECT_FALSE(p.Experimental());
  auto c = p.Capabilities();
  // Capabilities are pinned: TUN, userspace and full tunnel are supported, captcha and resume are
  // not.
  EXPECT_TRUE(c.TUN);
  EXPECT_TRUE(c.Userspace);
  EXPECT_FALSE(c.Captcha);
  EXPECT_FALSE(c.Resume);
  EXPECT_TRUE(c.FullTunnel);

  struct Want {
    std::string Key, Label, Kind;
    std::vector<std::string> Choices;
    std::string Def;
  };
  // Fields must come in exactly this order with these labels, kinds, choices and defaults; the
  // loop compares index by index after checking the count.
  const std::vector<Want> want = {
      {"insecure", "Skip TLS verification", "bool", {}, "true"},
      {"mac", "Client MAC (optional)", "text", {}, ""},
      {"handshake_version", "NET_EXTEND version", "choice", {"1", "0"}, "1"},
      {"tun_mode", "Network mode", "choice", {"auto", "userspace", "tun"}, "auto"},
      {"mtu", "MTU", "text", {}, "1400"},
      {"no_routes", "Do not install routes/DNS", "bool", {}, ""},
      {"full_tunnel", "Full tunnel", "bool", {}, ""},
  };
  auto fields = p.Fields();
  ASSERT_EQ(fields.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(fields[i].Key, want[i].Key);
    EXPECT_EQ(fields[i].Label, want[i].Label);
    EXPECT_EQ(fields[i].Kind, want[i].Kind);
    EXPECT_EQ(fields[i].Choices, want[i].Choices);
    EXPECT_EQ(fields[i].Default, want[i].Def);
  }

  core::Profile d = p.DefaultProfile();
  core::Profile expect;
  expect.Provider = "h3c";
  expect.Name = "h3c";
  // Only these three fields appear in the default profile; handshake_version and the empty
  // defaults are not copied in, even though handshake_version has the default "1".
  expect.Fields = {{"insecure", "true"}, {"tun_mode", "auto"}, {"mtu", "1400"}};
  EXPECT_EQ(d, expect);
}

TEST(H3CProvider, NumberFields) {
  // AtoiOrZero accepts an optional leading '+' or '-' followed by digits only. Surrounding spaces,
  // trailing junk, a lone sign, a doubled sign and a value too large for int all give 0, e.g.
  // "99999999999" gives 0 rather than a wrapped number.
  const std::vector<std::pair<std::string, int>> cases = {
      {"1400", 1400}, {"0", 0},   {"-5", -5}, {"+5", 5},   {"abc", 0},          {"", 0},
      {" 5", 0},      {"5 ", 0},  {"5x", 0},  {"+", 0},    {"+-5", 0},          {"99999999999", 0},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(h3c::provider::AtoiOrZero(in), want) << rt::quote(in);
}

TEST(H3CProvider, ConnectRefusals) {
  auto p = TestProvider();
  struct Case {
    std::string Gateway, Account, Want;
  };
  // Blank or whitespace-only gateway and account are refused before any network work; a gateway
  // that passes the blank check but cannot be parsed is refused by the client with its own
  // message.
  const std::vector<Case> cases = {
      {"", "alice", "gateway and account are required"},
      {" \t ", "alice", "gateway and account are required"},
      {"127.0.0.1:1", "", "gateway and account are required"},
      {"127.0.0.1:1", "  ", "gateway and account are required"},
      {"https://", "alice", "client: invalid Server \"https://\""},
      // Checked trimmed, passed on as typed: the message quotes what was typed.
      {" gw_1:443", "alice", "client: invalid Server \" gw_1:443\""},
  };
  for (auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto req = Request(c.Gateway);
    req.Profile.Account = c.Account;
    auto r = p.Connect(rt::Context::background(), req, rec);
    ASSERT_FALSE(r.has_value()) << c.Gateway;
    EXPECT_EQ(r.error().message(), c.Want);
    // A refused Connect never creates a session, so the recorder sees no state at all.
    EXPECT_TRUE(rec->States().empty());
  }
}

// --- userspace sessions ---

TEST(H3CProvider, UserspaceLifecycle) {
  Gateway gw;
  // Two routes, one DNS server and a one-second keep-alive, so the session runs its keep-alive
  // while the test traffic flows.
  gw.SetParams([](int) {
    return Gateway::Params(KIp, "ROUTES: 198.18.77.0/24, 198.18.78.0/24\r\nDNS: 198.18.40.53\r\nKEEPALIVETIME: 1\r\n");
  });
  // The gateway holds the login, which shows that Connect returns before the login finishes and
  // that the status reads "connecting" meanwhile.
  gw.HoldLogins(true);
  auto p = TestProvider();
  Live live;
  ASSERT_TRUE(live.Connect(p, Request(gw.HostPort())));

  // Status and counters are read from other threads all along.
  std::atomic<bool> stop{false};
  // Polls Status and Stats every millisecond from another thread for the whole session, so reads
  // that race with the session's own updates are exercised until stop is set.
  std::jthread poller([&] {
    while (!stop) {
      (void)live.S->Status();
      (void)live.S->Stats();
      std::this_thread::sleep_for(1ms);
    }
  });

  // Connect returned while the login still waits at the gateway.
  ASSERT_TRUE(Eventually([&] { return gw.HeldLogins() == 1; }));
  EXPECT_EQ(live.S->Status().State, "connecting");
  EXPECT_TRUE(live.S->Status().Extra.empty());
  // "connecting" is reported only through Status; the recorder's first state is "connected".
  EXPECT_TRUE(live.Rec->States().empty());
  gw.HoldLogins(false);

  ASSERT_TRUE(live.Rec->WaitState(core::StateConnected));
  auto st = *live.Rec->StatusWhen(core::StateConnected);
  EXPECT_EQ(st.State, "connected");
  EXPECT_EQ(st.AssignedIP, KIp);
  EXPECT_EQ(st.NetworkMode, "userspace");
  // Routes counts the two entries of the ROUTES line.
  EXPECT_EQ(st.Routes, 2);
  EXPECT_EQ(st.Error, "");
  ASSERT_TRUE(st.Extra.contains("proxy"));
  ASSERT_TRUE(st.Extra.contains("http_proxy"));
  // The routed proxy stays off because Request sets route_proxy_enabled to "false".
  EXPECT_FALSE(st.Extra.contains("route_proxy"));
  EXPECT_TRUE(st.Extra["proxy"].starts_with("127.0.0.1:")) << st.Extra["proxy"];
  // The port-0 listen addresses were bound to real ports, and the SOCKS and HTTP proxies got
  // different ones.
  EXPECT_NE(st.Extra["proxy"], "127.0.0.1:0");
  EXPECT_NE(st.Extra["proxy"], st.Extra["http_proxy"]);
  // Counters are live from the start.
  EXPECT_TRUE(live.S->Stats().Available);

  // Out through both proxies: the engine's SYNs come out of the tunnel from the session's
  // address, with the MSS that the default MTU of 1400 gives.
  auto socks = SocksConnect(st.Extra["proxy"], Remote, 80);
  ASSERT_TRUE(socks);
  auto syn = WaitPacket(gw, SynTo(Remote, 80));
  ASSERT_TRUE(syn) << "no SYN through the SOCKS proxy";
  EXPECT_EQ(syn->Src, KIp);
  // MSS is the MTU minus 40 bytes of IPv4 and TCP headers: 1400 - 40 = 1360.
  EXPECT_EQ(syn->Mss, 1400 - 40);
  auto http = HttpConnect(st.Extra["http_proxy"], "198.18.77.2", 8080);
  ASSERT_TRUE(http);
  EXPECT_TRUE(WaitPacket(gw, SynTo("198.18.77.2", 8080))) << "no SYN through the HTTP proxy";

  // And in: the stack answers a ping that comes through the tunnel.
  auto before_ping = live.S->Stats();
  ASSERT_TRUE(gw.SendPacket(pk::IcmpEcho(Remote, KIp, 7, 1)));
  EXPECT_TRUE(WaitPacket(gw, EchoReplyFrom(KIp)));
  // The counters moved while connected: the ping in, the SYNs and the reply out.
  ASSERT_TRUE(Eventually([&] { return live.S->Stats().RxPackets > before_ping.RxPackets; }));
  auto during = live.S->Stats();
  // At least the two SYNs and the echo reply went out.
  EXPECT_GE(during.TxPackets, 3u);
  EXPECT_GT(during.RxBytes, before_ping.RxBytes);

  std::string proxy_addr = st.Extra["proxy"];
  live.S->Disconnect();
  // A second Disconnect must not produce another state or a second logout, as the checks below
  // show.
  live.S->Disconnect();  // any number of times
  ASSERT_TRUE(live.Rec->WaitState(core::StateDisconnected));
  stop = true;
  poller.join();

  auto states = live.Rec->States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], (std::pair<core::State, std::string>{"connected", ""}));
  EXPECT_EQ(states[1], (std::pair<core::State, std::string>{"disconnected", ""}));
  // Exactly one logout, carrying the cookie the first tunnel presented.
  EXPECT_EQ(gw.LogoutCookies(), (std::vector<std::string>{gw.Cookie()}));
  auto stats = live.S->Stats();
  EXPECT_TRUE(stats.Available);
  EXPECT_GE(stats.TxPackets, 3u);  // two SYNs and the echo reply at least
  EXPECT_GE(stats.RxPackets, 1u);
  // Every packet carries at least a 20-byte IPv4 header, so bytes exceed 20 per packet.
  EXPECT_GT(stats.TxBytes, stats.TxPackets * 20);
  EXPECT_EQ(live.S->Status().State, "disconnected");
  // The engine is gone with the session: its proxy no longer takes connections.
  EXPECT_FALSE(rt::dial_tcp(rt::Context::background(), proxy_addr, 2s).has_value());
  EXPECT_TRUE(live.Rec->HasLog("control: login succeeded"));
  ASSERT_FALSE(gw.Cookie().empty());
  // No log line may contain the session cookie.
  for (auto& l : live.Rec->GetLogs()) EXPECT_EQ(l.find(gw.Cookie()), std::string::npos) << l;
}

TEST(H3CProvider, RoutedProxyOnlyWhenEnabled) {
  struct Case {
    core::Map Options;
    bool Want;
  };
  // Only "true" turns the routed proxy on; "false" and an empty value leave it off even with an
  // address given. The SOCKS and HTTP proxies are there in every case.
  const std::vector<Case> cases = {
      {{{"route_proxy_enabled", "true"}, {"route_proxy_addr", "127.0.0.1:0"}, {"route_proxy_fallback", ""}}, true},
      {{{"route_proxy_enabled", "false"}, {"route_proxy_addr", "127.0.0.1:0"}}, false},
      {{{"route_proxy_enabled", ""}, {"route_proxy_addr", "127.0.0.1:0"}}, false},
  };
  for (auto& c : cases) {
    Gateway gw;
    auto p = TestProvider();
    Live live;
    ASSERT_TRUE(live.Connect(p, Request(gw.HostPort(), {}, c.Options)));
    ASSERT_TRUE(live.Rec->WaitState(core::StateConnected));
    auto st = *live.Rec->StatusWhen(core::StateConnected);
    EXPECT_TRUE(st.Extra.contains("proxy"));
    EXPECT_TRUE(st.Extra.contains("http_proxy"));
    EXPECT_EQ(st.Extra.contains("route_proxy"), c.Want);
    if (c.Want) {
      EXPECT_TRUE(st.Extra["route_proxy"].starts_with("127.0.0.1:"));
      EXPECT_NE(st.Extra["route_proxy"], "127.0.0.1:0");
    }
  }
}

// The MTU field reaches the engine as it is (not a number: 0, which the engine reads as
// 1500); the handshake field picks the NET_EXTEND form ("0" is the default form).
TEST(H3CProvider, MTUAndHandshakeFields) {
  struct Case {
    core::Map Fields;
    int Mss;
    bool FullForm;
  };
  // Traced: "abc" gives 0, which the engine reads as 1500, so MSS 1460; "1300" gives 1260; the
  // empty mtu expects 1360, the same as MTU 1400; "-1" expects 1460, as for 1500. Only
  // handshake_version "2" expects the short form; "0", "" and "x" expect the full one.
  const std::vector<Case> cases = {
      {{{"mtu", "abc"}, {"handshake_version", "0"}}, 1460, true},
      {{{"mtu", "1300"}, {"handshake_version", "2"}}, 1260, false},
      {{{"mtu", ""}, {"handshake_version", ""}}, 1360, true},
      {{{"mtu", "-1"}, {"handshake_version", "x"}}, 1460, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Fields.at("mtu"));
    Gateway gw;
    auto p = TestProvider();
    Live live;
    auto fields = c.Fields;
    // The MAC is sent only in the full handshake, so its presence tells which form was used.
    fields["mac"] = "00-aa-bb-cc-dd-ee";
    ASSERT_TRUE(live.Connect(p, Request(gw.HostPort(), fields)));
    ASSERT_TRUE(live.Rec->WaitState(core::StateConnected));
    auto st = *live.Rec->StatusWhen(core::StateConnected);
    auto socks = SocksConnect(st.Extra["proxy"], Remote, 443);
    ASSERT_TRUE(socks);
    auto syn = WaitPacket(gw, SynTo(Remote, 443));
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->Mss, c.Mss);
    auto hs = gw.Handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].find("MAC-Address: 00-aa-bb-cc-dd-ee") != std::string::npos, c.FullForm) << hs[0];
    EXPECT_EQ(hs[0].starts_with("NET_EXTEND / HTTP/1.1\r\nHost: " + gw.HostPort() + "\r\n"), c.FullForm) << hs[0];
    if (!c.FullForm) {
      // The short form is the request line and the cookie alone, with no Host header.
      EXPECT_EQ(hs[0], "NET_EXTEND / HTTP/1.1\r\nCookie:" + gw.Cookie() + "\r\n\r\n");
    }
  }
}

// Certificate checks stay on unless the field says exactly one of the truth words.
TEST(H3CProvider, InsecureField) {
  struct Case {
    std::string Value;
    bool Connects;
  };
  // Matching is exact: "TRUE" does not disable checks, and neither does an empty value, which
  // overrides the profile's default "true".
  const std::vector<Case> cases = {{"true", true}, {"True", true}, {"1", true}, {"TRUE", false}, {"false", false}, {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Value);
    Gateway gw;
    auto p = TestProvider();
    Live live;
    ASSERT_TRUE(live.Connect(p, Request(gw.HostPort(), {{"insecure", c.Value}})));
    if (c.Connects) {
      EXPECT_TRUE(live.Rec->WaitState(core::StateConnected));
      continue;
    }
    ASSERT_TRUE(live.Rec->WaitEnd());
    auto states = live.Rec->States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, core::StateError);
    // The failure comes while fetching client_getinfo.cgi, and the gateway logged no request,
    // because the TLS handshake failed before any HTTP was sent.
    EXPECT_TRUE(states[0].second.starts_with("control: GET /client_getinfo.cgi: ")) << states[0].second;
    EXPECT_TRUE(gw.Requests().empty());
  }
}

// Modes that end up in userspace, whatever the name field says.
TEST(H3CProvider, UserspaceModes) {
  struct Case {
    std::string Mode, Name;
  };
  // Mode is trimmed and compared without case; an empty, "auto" or unknown mode with a blank
  // tun_name also yields userspace, and tun_name does not change that.
  const std::vector<Case> cases = {{"userspace", "tw0"}, {" UserSpace ", ""}, {"", ""}, {"auto", " "}, {"bogus", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    Gateway gw;
    auto p = TestProvider();
    Live live;
    ASSERT_TRUE(live.Connect(p, Request(gw.HostPort(), {{"tun_mode", c.Mode}, {"tun_name", c.Name}})));
    ASSERT_TRUE(live.Rec->WaitState(core::StateConnected));
    EXPECT_EQ(live.Rec->StatusWhen(core::StateConnected)->NetworkMode, "userspace");
  }
}

TEST(H3CProvider, ReconnectWithNewAddress) {
  Gateway gw;
  // The first tunnel (n == 0) gets KIp; every later one gets 198.18.40.7.
  gw.SetParams([](int n) { return Gateway::Params(n == 0 ? KIp : "198.18.40.7", "ROUTES: 198.18.77.0/24\r\n"); });
  auto p = TestProvider();
  Live live;
  ASSERT_TRUE(live.Connect(p, Request(gw.HostPort())));
  ASSERT_TRUE(live.Rec->WaitState(core::StateConnected));

  // The simulator closes the live tunnel; the session must reconnect on its own.
  ASSERT_EQ(gw.Ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(Eventually([&] { return live.Rec->HasLog("session: reconnected on attempt 1"); }, Long));
  EXPECT_EQ(live.S->Status().AssignedIP, "198.18.40.7");
  EXPECT_EQ(live.S->Status().State, "connected");
  // The reconnect updates AssignedIP in Status but adds no state to the recorder.
  EXPECT_EQ(live.Rec->States().size(), 1u) << "the reconnect is not a new state";

  // The engine keeps the first address: it answers there and ignores the new one.
  ASSERT_TRUE(gw.SendPacket(pk::IcmpEcho(Remote, "198.18.40.7", 9, 1)));
  ASSERT_TRUE(gw.SendPacket(pk::IcmpEcho(Remote, KIp, 9, 2)));
  EXPECT_TRUE(WaitPacket(gw, EchoReplyFrom(KIp)));
  // Both pings were queued before the wait, so by the time KIp's reply is seen the other had its
  // chance; the engine does not answer at the new address.
  EXPECT_FALSE(SeenPacket(gw, EchoReplyFrom("198.18.40.7")));

  live.End();
  EXPECT_EQ(live.Rec->States().size(), 2u);
  EXPECT_EQ(gw.LogoutCookies(), (std::vector<std::string>{gw.Cookie()}));
}

TEST(H3CProvider, FirstLoginFailureIsAnError) {
  auto opts = Gateway::DefaultOptions();
  // The first account's password no longer matches "pw", so the gateway rejects the login with
  // FailMessage.
  opts.Accounts[0].Password = "not the one the profile gives";
  opts.FailMessage = "failure";
  Gateway gw(opts);
  auto p = TestProvider();
  Live live;
  ASSERT_TRUE(live.Connect(p, Request(gw.HostPort())));
  ASSERT_TRUE(live.Rec->WaitState(core::StateError));
  auto states = live.Rec->States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].second, "control: login failed: \"failure\"");
  EXPECT_EQ(live.S->Status().Error, "control: login failed: \"failure\"");
  EXPECT_TRUE(live.S->Stats().Available);
  // A failed first login opens no tunnel and sends no logout, because there is no session cookie
  // to end.
  EXPECT_TRUE(gw.Handshakes().empty());
  EXPECT_TRUE(gw.LogoutCookies().empty());
}

TEST(H3CProvider, DisconnectWhileWaitingToReconnect) {
  Gateway gw;
  auto p = TestProvider();
  Live live;
  ASSERT_TRUE(live.Connect(p, Request(gw.HostPort())));
  ASSERT_TRUE(live.Rec->WaitState(core::StateConnected));
  ASSERT_EQ(gw.Ctl("drop"), "ok dropped=1");
  ASSERT_TRUE(Eventually([&] { return live.Rec->HasLog("session: tunnel dropped"); }));
  // The session is now in its wait before reconnecting; Disconnect must cut that wait short.
  auto t0 = std::chrono::steady_clock::now();
  live.S->Disconnect();
  ASSERT_TRUE(live.Rec->WaitState(core::StateDisconnected, 4s)) << "the 5 s wait must not hold the end up";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(live.Rec->States().back().second, "");
  EXPECT_EQ(gw.LogoutCookies(), (std::vector<std::string>{gw.Cookie()}));
  // Only the first tunnel's handshake happened; the reconnect never started.
  EXPECT_EQ(gw.Handshakes().size(), 1u);
}

// Dropping the session without Disconnect ends it, from wherever it is dropped.
TEST(H3CProvider, DroppedSession) {
  struct Case {
    std::string Name;
    core::State DropIn;  // "" means from the test's thread once connected
  };
  const std::vector<Case> cases = {
      {"from the caller", ""},
      {"inside the connected callback", core::StateConnected},
      {"inside the final callback", core::StateDisconnected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gateway gw;
    auto p = TestProvider();
    auto rec = std::make_shared<Recorder>();
    std::mutex mu;
    std::shared_ptr<core::Session> held;
    std::atomic<bool> dropped{false};
    // Runs on each reported state. In the "final callback" case it first disconnects on
    // "connected", then drops the handle when "disconnected" arrives. mu guards held against the
    // test thread, which assigns and moves it.
    rec->StateHook = [&](const core::State& s) {
      if (s == core::StateConnected && c.DropIn == core::StateDisconnected) {
        std::lock_guard lk(mu);
        held->Disconnect();
      }
      if (s != c.DropIn) return;
      std::shared_ptr<core::Session> mine;
      {
        std::lock_guard lk(mu);
        mine = std::move(held);
      }
      rec->Session = nullptr;
      // Releases the handle that held owned, inside the recorder's state hook.
      mine.reset();
      dropped = true;
    };
    auto r = p.Connect(rt::Context::background(), Request(gw.HostPort()), rec);
    ASSERT_TRUE(r.has_value());
    {
      std::lock_guard lk(mu);
      held = *r;
    }
    rec->Session = held.get();
    // Drops Connect's copy so held remains the caller's only handle.
    r->reset();
    if (c.DropIn.empty()) {
      ASSERT_TRUE(rec->WaitState(core::StateConnected));
      rec->Session = nullptr;
      auto t0 = std::chrono::steady_clock::now();
      std::shared_ptr<core::Session> mine;
      {
        std::lock_guard lk(mu);
        mine = std::move(held);
      }
      // Dropping the last handle must not block on the logout.
      mine.reset();  // returns at once; the end is reported when the logout is done
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      dropped = true;
    }
    ASSERT_TRUE(rec->WaitState(core::StateDisconnected));
    EXPECT_TRUE(Eventually([&] { return dropped.load(); }));
    EXPECT_TRUE(Eventually([&] { return gw.LogoutCookies().size() == 1; }));
    EXPECT_EQ(rec->States().size(), 2u);
  }
}

TEST(H3CProvider, DroppedDuringLogin) {
  Gateway gw;
  // Holding the login keeps the session in its login step while the handle is dropped.
  gw.HoldLogins(true);
  auto p = TestProvider();
  auto rec = std::make_shared<Recorder>();
  auto r = p.Connect(rt::Context::background(), Request(gw.HostPort()), rec);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(Eventually([&] { return gw.HeldLogins() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  r->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(rec->WaitEnd());
  auto states = rec->States();
  ASSERT_EQ(states.size(), 1u);
  // Dropped before connecting, the session reports only "disconnected" with an empty message, not
  // an error.
  EXPECT_EQ(states[0], (std::pair<core::State, std::string>{"disconnected", ""}));
  EXPECT_TRUE(gw.Handshakes().empty());
}

// Ending a session never waits for the gateway: Disconnect and dropping the handle return
// at once while the logout takes 5 s, and "disconnected" comes when the logout is done.
TEST(H3CProviderEnd, EndingReturnsAtOnceWhileTheLogoutIsSlow) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "Disconnect");
    gatesim_test::Sim gw;
    ASSERT_TRUE(gw.Ok());
    // The simulator process delays every logout by 5 s.
    ASSERT_EQ(gw.Ctl("logout-delay 5"), "ok logout-delay=5");
    auto p = TestProvider();
    Live live;
    ASSERT_TRUE(live.Connect(p, SimRequest(gw.Addr())));
    ASSERT_TRUE(live.Rec->WaitState(core::StateConnected)) << rt::list_text(live.Rec->GetLogs());
    ASSERT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=1 sessions=1 ")) << gw.Ctl("status");

    auto t0 = std::chrono::steady_clock::now();
    if (drop) {
      live.Rec->Session = nullptr;
      live.S.reset();
    } else {
      live.S->Disconnect();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    // Both ending paths return within 50 ms, far less than the logout delay.
    EXPECT_LT(took, 50ms);
    // The gateway holds the logout: the session is still on it and the end not reported.
    std::this_thread::sleep_for(1s);
    // After 1 s the tunnel is closed but the gateway still holds the session, and the recorder
    // still has only "connected".
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=0 sessions=1 ")) << gw.Ctl("status");
    EXPECT_EQ(live.Rec->States().size(), 1u);

    ASSERT_TRUE(live.Rec->WaitState(core::StateDisconnected, 15s));
    // "disconnected" arrives only once the 5 s logout is done; 4500 ms allows for timing slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=0 sessions=0 ")) << gw.Ctl("status");
    auto states = live.Rec->States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], (std::pair<core::State, std::string>{"disconnected", ""}));
    // Nothing is logged under "logout:" for the delayed logout.
    EXPECT_FALSE(live.Rec->HasLog("logout:"));
  }
}

// --- TUN mode, inside a network namespace of the test's own ---

struct Recorded {
  // Collects commands from several threads, each as the program name followed by its arguments in
  // list_text form, e.g. "ip [link set dev inode0 mtu 1400]".
  std::mutex Mu;
  std::vector<std::string> Commands;
  void Add(const std::string& program, const netcfg::Args& args) {
    std::lock_guard lk(Mu);
    Commands.push_back(program + " " + rt::list_text(args));
  }
  // Prefix match, so a test can check the start of a command without knowing all its arguments.
  bool Has(std::string_view prefix) {
    std::lock_guard lk(Mu);
    for (auto& c : Commands)
      if (c.starts_with(prefix)) return true;
    return false;
  }
  size_t Size() {
    std::lock_guard lk(Mu);
    return Commands.size();
  }
};

// `ip` runs for real (inside the namespace); the resolver tools are only recorded, so the
// host's resolver is never touched.
netcfg::Commands RecordingCommands(Recorded& rec) {
  auto real = netcfg::SystemCommands();
  netcfg::Commands c;
  // Records every command and runs only ip for real; other programs succeed without running. rec
  // is captured by reference, so the Recorded must outlive the ScopedCommands that installs these
  // commands.
  c.Run = [&rec, real](const std::string& program, const netcfg::Args& args) -> rt::Error {
    rec.Add(program, args);
    if (program == "ip") return real.Run(program, args);
    return {};
  };
  // ip output is read for real and not recorded; any other program is recorded and fails, so the
  // code sees no output from the host's tools.
  c.RunOutput = [&rec, real](const std::string& program, const netcfg::Args& args) -> rt::Result<std::string> {
    if (program == "ip") return real.RunOutput(program, args);
    rec.Add(program, args);
    return rt::fail(rt::Error("not run in tests"));
  };
  c.RunInput = [&rec](const std::string& program, const netcfg::Args& args, const std::string&) -> rt::Error {
    rec.Add(program, args);
    return {};
  };
  // Only ip and resolvectl appear installed, which steers DNS setup to resolvectl.
  c.LookPath = [](const std::string& program) { return program == "ip" || program == "resolvectl"; };
  return c;
}

std::string IpOut(const std::vector<std::string>& argv) { return testns::Sh(argv); }

TEST(H3CProviderTun, TunModes) {
  TW_ENTER_NETNS(ns);
  // A device name from the process id, so parallel test processes do not collide.
  std::string own = fmt::format("tw{}", getpid() % 100000);
  struct Case {
    std::string Mode, Name, Mtu;
    bool NoRoutes, FullTunnel;
    std::string WantDev;
    int WantMtu;
  };
  // Traced: " TUN " is trimmed; mtu "abc" and "" expect 1400 on the device; "auto" with a
  // non-blank tun_name picks TUN and that name; the padded name is trimmed. Without a name the
  // device is inode0.
  const std::vector<Case> cases = {
      {"tun", "", "1400", false, true, "inode0", 1400},
      {" TUN ", "", "abc", false, false, "inode0", 1400},
      {"auto", own, "1300", false, false, own, 1300},
      {"tun", " " + own + " ", "", true, true, own, 1400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Mode + "/" + c.Name + "/" + c.Mtu);
    Recorded cmds;
    netcfg::ScopedCommands scope(RecordingCommands(cmds));
    Gateway gw;
    gw.SetParams([](int) {
      return Gateway::Params(KIp, "ROUTES: 198.19.0.0/16\r\nDNS: 198.18.40.53\r\nDOMAINROUTES: corp.test\r\n");
    });
    auto p = TestProvider();
    Live live;
    ASSERT_TRUE(live.Connect(p, Request(gw.HostPort(), {{"tun_mode", c.Mode},
                                                        {"tun_name", c.Name},
                                                        {"mtu", c.Mtu},
                                                        {"no_routes", c.NoRoutes ? "yes" : ""},
                                                        {"full_tunnel", c.FullTunnel ? "on" : "off"}})));
    ASSERT_TRUE(live.Rec->WaitState(core::StateConnected)) << rt::list_text(live.Rec->GetLogs());
    auto st = *live.Rec->StatusWhen(core::StateConnected);
    EXPECT_EQ(st.NetworkMode, "tun");
    EXPECT_EQ(st.AssignedIP, KIp);
    EXPECT_EQ(st.Routes, 1);
    // TUN sessions have no proxies, so Extra stays empty.
    EXPECT_TRUE(st.Extra.empty());

    // "connected" comes with the handshake; the supervisor installs the configuration next.
    if (!c.NoRoutes) {
      // The domain command is among the last configuration steps, so waiting for it means the
      // configuration is in place.
      EXPECT_TRUE(Eventually([&] { return cmds.Has("resolvectl [domain"); }));
    }
    std::string link = IpOut({"ip", "-o", "link", "show", "dev", c.WantDev});
    EXPECT_NE(link.find(fmt::format(" mtu {} ", c.WantMtu)), std::string::npos) << link;
    std::string addr = IpOut({"ip", "-o", "-4", "addr", "show", "dev", c.WantDev});
    if (c.NoRoutes) {
      // With no_routes the supervisor records nothing and the device gets no address, though it
      // exists with its MTU.
      EXPECT_EQ(cmds.Size(), 0u);
      EXPECT_EQ(addr.find(KIp), std::string::npos) << addr;
    } else {
      EXPECT_NE(addr.find(std::string(KIp) + "/24"), std::string::npos) << addr;
      EXPECT_NE(IpOut({"ip", "route", "show", "198.19.0.0/16"}).find("dev " + c.WantDev), std::string::npos);
      EXPECT_TRUE(cmds.Has(fmt::format("ip [link set dev {} mtu {}]", c.WantDev, c.WantMtu)));
      EXPECT_TRUE(cmds.Has(fmt::format("resolvectl [dns {} 198.18.40.53]", c.WantDev)));
      EXPECT_TRUE(cmds.Has(fmt::format("resolvectl [domain {} ~corp.test]", c.WantDev)));
      // A host route keeps the gateway's own address off the tunnel.
      EXPECT_TRUE(cmds.Has("ip [route add 127.0.0.1/32"));  // the gateway's bypass
      // Full tunnel is added as two /1 routes, which cover every IPv4 address.
      EXPECT_EQ(cmds.Has(fmt::format("ip [route add 0.0.0.0/1 dev {}]", c.WantDev)), c.FullTunnel);
      EXPECT_EQ(cmds.Has(fmt::format("ip [route add 128.0.0.0/1 dev {}]", c.WantDev)), c.FullTunnel);
    }

    live.End();
    EXPECT_EQ(live.Rec->States().back().first, core::StateDisconnected);
    // The device is removed when the session ends.
    EXPECT_TRUE(IpOut({"ip", "link", "show", "dev", c.WantDev}).starts_with("ERROR")) << "interface left behind";
    EXPECT_EQ(gw.LogoutCookies().size(), 1u);
  }
}

// A gateway typed without a port is reached on 443 by both planes. Port 443 is only free
// for a test inside a namespace of its own.
TEST(H3CProviderTun, GatewayWithoutPortUses443ForTheTunnelToo) {
  TW_ENTER_NETNS(ns);
  // Port 443 in this namespace is the port used when none is typed.
  gatesim_test::Sim gw(gatesim_test::WithArgs({"--listen", "127.0.0.1:443"}));
  ASSERT_TRUE(gw.Ok());
  // A bare host and a full URL with path both carry no port.
  for (std::string typed : {"127.0.0.1", "https://127.0.0.1/svpn/index.cgi"}) {
    SCOPED_TRACE(typed);
    auto p = TestProvider();
    Live live;
    ASSERT_TRUE(live.Connect(p, SimRequest(typed)));
    ASSERT_TRUE(live.Rec->WaitState(core::StateConnected, 10s)) << rt::list_text(live.Rec->GetLogs());
    // tunnels=1 shows that the tunnel, not only the login, reached port 443.
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=1 ")) << gw.Ctl("status");
    live.End();
    EXPECT_EQ(live.Rec->States().back().first, core::StateDisconnected);
  }
}

// Real traffic between the namespace's kernel stack and the gateway, through the TUN device.
TEST(H3CProviderTun, KernelTrafficThroughTheTunnel) {
  TW_ENTER_NETNS(ns);
  Recorded cmds;
  netcfg::ScopedCommands scope(RecordingCommands(cmds));
  Gateway gw;
  gw.SetParams([](int) { return Gateway::Params(KIp, "ROUTES: 198.19.0.0/16\r\n"); });
  auto p = TestProvider();
  Live live;
  ASSERT_TRUE(live.Connect(p, Request(gw.HostPort(), {{"tun_mode", "tun"}})));
  ASSERT_TRUE(live.Rec->WaitState(core::StateConnected)) << rt::list_text(live.Rec->GetLogs());
  // "connected" comes with the handshake; the supervisor installs the configuration next.
  ASSERT_TRUE(Eventually([&] { return IpOut({"ip", "route", "show", "198.19.0.0/16"}).find("inode0") != std::string::npos; }));

  // The namespace's kernel stack owns this socket; binding to KIp works only because the session
  // assigned that address to inode0.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto local = rt::to_sockaddr(*rt::IP::parse(KIp), 7777);
  ASSERT_EQ(::bind(fd, local.get(), local.len), 0) << std::strerror(errno);
  timeval tv{5, 0};
  // A 5 s receive timeout keeps recv from blocking forever if the datagram never arrives.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Out: a datagram to a routed address leaves through inode0 and the tunnel.
  auto remote = rt::to_sockaddr(*rt::IP::parse("198.19.5.5"), 9999);
  ASSERT_EQ(::sendto(fd, "out", 3, 0, remote.get(), remote.len), 3);
  // Protocol 17 is UDP; the datagram must appear at the gateway with the session's address as
  // source.
  auto seen = WaitPacket(gw, [](const pk::Seen& s) { return s.Proto == 17 && s.Dport == 9999; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Src, KIp);
  EXPECT_EQ(seen->Dst, "198.19.5.5");
  EXPECT_EQ(seen->Sport, 7777);
  EXPECT_EQ(seen->Data, "out");

  // In: a datagram from the gateway reaches the socket.
  ASSERT_TRUE(gw.SendPacket(pk::UdpPacket("198.19.5.5", 9999, KIp, 7777, "in")));
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_EQ(n, 2) << std::strerror(errno);
  // Only the 2-byte payload "in" arrives.
  EXPECT_EQ(std::string(buf, 2), "in");

  live.S->Disconnect();
  ASSERT_TRUE(live.Rec->WaitState(core::StateDisconnected));
  auto stats = live.S->Stats();
  EXPECT_TRUE(stats.Available);
  EXPECT_GE(stats.TxPackets, 1u);
  EXPECT_EQ(stats.RxPackets, 1u);
  // The one inbound packet is 20 bytes of IPv4 header, 8 of UDP header and 2 of payload: 30 bytes.
  EXPECT_EQ(stats.RxBytes, 30u);
}

}  // namespace
