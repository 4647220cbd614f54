/*
 * Tests the provider end to end against test gateways: testgw::Gateway inside the process, or the
 * gatesim simulator as a separate process. Each test builds a ConnectRequest with request(),
 * connects through Live, which holds the session and a Recorder, and waits on the recorder for
 * states. The recorder also keeps a copy of the session's status taken at each state. In userspace
 * mode traffic goes through the session's local SOCKS5 and HTTP proxies and is checked as packets
 * the gateway saw. In TUN mode the test enters a network namespace of its own, runs ip for real
 * and only records resolver commands.
 */
#include "pkg/providers/h3c/provider.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"
#include "tests/h3c/client/gateway.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/tools/gatesim/sim.hpp"

using namespace std::chrono_literals;
using testgw::eventually;
using testgw::Gateway;

namespace {

constexpr const char* kIP = "198.18.40.6";
constexpr const char* kRemote = "198.18.77.1";
constexpr auto kLong = 20s;

// Records what the session reports. Every method may run on any of the session's threads.
class Recorder : public core::Observer {
 public:
  rt::Result<std::string> OnCaptcha(const core::Captcha&) override { return rt::fail(rt::Error("no captcha here")); }
  void OnLog(const std::string& line) override {
    std::lock_guard lk(mu_);
    logs_.push_back(line);
  }
  // The status is read before mu_ is taken and the hook runs after mu_ is released, so a hook that
  // drops the session or calls Disconnect never runs under the recorder's lock.
  void OnState(const core::State& state, const rt::Error& err) override {
    // Like the window: the status is read at the moment the state arrives.
    core::Status st;
    if (auto* s = session.load()) st = s->Status();
    std::function<void(const core::State&)> hook;
    {
      std::lock_guard lk(mu_);
      states_.emplace_back(state, err ? err.message() : "");
      statusAt_.push_back(st);
      hook = onState;
    }
    cv_.notify_all();
    if (hook) hook(state);
  }

  // Atomic because tests clear it from their own thread while callbacks on session threads read
  // it.
  std::atomic<core::Session*> session{nullptr};
  std::function<void(const core::State&)> onState;  // set before Connect

  bool waitState(const core::State& s, std::chrono::milliseconds limit = kLong) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& [st, e] : states_)
        if (st == s) return true;
      return false;
    });
  }
  // Either of the final states.
  bool waitEnd(std::chrono::milliseconds limit = kLong) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& [st, e] : states_)
        if (st == core::StateDisconnected || st == core::StateError) return true;
      return false;
    });
  }
  std::vector<std::pair<core::State, std::string>> states() {
    std::lock_guard lk(mu_);
    return states_;
  }
  // Returns the status seen at the first report of s; statusAt_ grows together with states_, so
  // both share an index.
  std::optional<core::Status> statusWhen(const core::State& s) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < states_.size(); i++)
      if (states_[i].first == s) return statusAt_[i];
    return std::nullopt;
  }
  bool hasLog(std::string_view prefix) {
    std::lock_guard lk(mu_);
    for (auto& l : logs_)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<core::State, std::string>> states_;
  std::vector<core::Status> statusAt_;
  std::vector<std::string> logs_;
};

// Free ports for the local proxies, so that test processes can run side by side.
providers::h3c::Provider testProvider() { return providers::h3c::Provider({"127.0.0.1:0", "127.0.0.1:0"}); }

// The routed proxy is off by default, so only the two local proxies appear; fields override the
// default profile's fields one key at a time.
core::ConnectRequest request(const std::string& gateway, const core::Map& fields = {},
                             core::Map options = {{"route_proxy_enabled", "false"}}) {
  core::ConnectRequest r;
  r.Profile = providers::h3c::Provider().DefaultProfile();
  r.Profile.Gateway = gateway;
  r.Profile.Account = "alice";
  for (auto& [k, v] : fields) r.Profile.Fields[k] = v;
  r.Secret = "pw";
  r.Options = std::move(options);
  return r;
}

// A running session and its recorder.
struct Live {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<core::Session> s;

  ::testing::AssertionResult connect(providers::h3c::Provider& p, const core::ConnectRequest& req) {
    auto r = p.Connect(rt::Context::background(), req, rec);
    if (!r) return ::testing::AssertionFailure() << r.error().message();
    s = *r;
    rec->session = s.get();
    return ::testing::AssertionSuccess();
  }
  // Disconnects, waits for disconnected or error, and only then clears the recorder's pointer and
  // drops the handle; the destructor calls this, so each test's session is ended.
  void end() {
    if (!s) return;
    s->Disconnect();
    rec->waitEnd();
    rec->session = nullptr;
    s.reset();
  }
  ~Live() { end(); }
};

// Asks the SOCKS5 proxy for a TCP connection to ip:port and leaves the request pending: the
// proxy's stack then sends its SYN into the tunnel.
std::unique_ptr<rt::FdStream> socksConnect(const std::string& proxy, const char* ip, uint16_t port) {
  auto c = rt::dial_tcp(rt::Context::background(), proxy, 3s);
  if (!c) return nullptr;
  // SOCKS5 greeting: version 5, one method, no authentication; the proxy must answer 5 then 0.
  uint8_t hello[] = {5, 1, 0};
  if (!(*c)->write(rt::CBytes(hello, 3))) return nullptr;
  uint8_t ans[2];
  (*c)->set_read_deadline(rt::Clock::now() + 3s);
  if (!rt::read_full(**c, rt::Bytes(ans, 2)) || ans[0] != 5 || ans[1] != 0) return nullptr;
  auto a = testgw::ip4(ip);
  // CONNECT with an IPv4 address and the port in network byte order, e.g. port 443 gives the bytes
  // 1 and 187.
  uint8_t req[] = {5, 1, 0, 1, a[0], a[1], a[2], a[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!(*c)->write(rt::CBytes(req, sizeof req))) return nullptr;
  // No reply is read, so the request stays pending while the test looks for the SYN.
  return std::move(*c);
}

// The same through the HTTP proxy with CONNECT.
std::unique_ptr<rt::FdStream> httpConnect(const std::string& proxy, const char* ip, uint16_t port) {
  auto c = rt::dial_tcp(rt::Context::background(), proxy, 3s);
  if (!c) return nullptr;
  std::string req = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", ip, port);
  if (!(*c)->write(req)) return nullptr;
  return std::move(*c);
}

// The first packet the gateway received that matches.
std::optional<testgw::Seen> seenPacket(Gateway& gw, const std::function<bool(const testgw::Seen&)>& match) {
  // Scans every packet recorded so far, in order; packets that testgw::parse rejects are skipped.
  for (auto& p : gw.packets())
    if (auto s = testgw::parse(p); s && match(*s)) return s;
  return std::nullopt;
}

// Polls seenPacket until a packet matches or limit passes; got keeps the last result, which is
// empty on timeout.
std::optional<testgw::Seen> waitPacket(Gateway& gw, const std::function<bool(const testgw::Seen&)>& match,
                                       std::chrono::milliseconds limit = 10s) {
  std::optional<testgw::Seen> got;
  eventually([&] { return (got = seenPacket(gw, match)).has_value(); }, limit);
  return got;
}

auto synTo(const char* dst, uint16_t port) {
  return [dst = std::string(dst), port](const testgw::Seen& s) {
    // Protocol 6 is TCP and flag bit 0x02 is SYN, so this matches segments opening a connection to
    // dst:port.
    return s.proto == 6 && s.dst == dst && s.dport == port && (s.tcpFlags & 0x02);
  };
}

auto echoReplyFrom(const std::string& src) {
  // Protocol 1 with type 0 is an ICMP echo reply.
  return [src](const testgw::Seen& s) { return s.proto == 1 && s.icmpType == 0 && s.src == src; };
}

// The simulator's H3C gateway, as its own process: its remote network is a TCP/IP stack of
// the same kind as the session's engine, and there is one of those per process.
core::ConnectRequest SimRequest(const std::string& gateway, const core::Map& fields = {}) {
  // Replaces the request's secret with the simulator's password.
  auto r = request(gateway, fields);
  r.Secret = gatesim_test::kPassword;
  return r;
}

// --- description ---

TEST(H3CProvider, Description) {
  // Fields are compared in order; the default profile carries insecure, tun_mode and mtu but not
  // handshake_version.
  providers::h3c::Provider p;
  EXPECT_EQ(p.ID(), "h3c");
  EXPECT_EQ(p.Name(), "H3C iNode SSL VPN");
  EXPECT_FALSE(p.Experimental());
  auto c = p.Capabilities();
  EXPECT_TRUE(c.TUN);
  EXPECT_TRUE(c.Userspace);
  EXPECT_FALSE(c.Captcha);
  EXPECT_FALSE(c.Resume);
  EXPECT_TRUE(c.FullTunnel);

  struct Want {
    std::string key, label, kind;
    std::vector<std::string> choices;
    std::string def;
  };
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
    EXPECT_EQ(fields[i].Key, want[i].key);
    EXPECT_EQ(fields[i].Label, want[i].label);
    EXPECT_EQ(fields[i].Kind, want[i].kind);
    EXPECT_EQ(fields[i].Choices, want[i].choices);
    EXPECT_EQ(fields[i].Default, want[i].def);
  }

  core::Profile d = p.DefaultProfile();
  core::Profile expect;
  expect.Provider = "h3c";
  expect.Name = "h3c";
  expect.Fields = {{"insecure", "true"}, {"tun_mode", "auto"}, {"mtu", "1400"}};
  EXPECT_EQ(d, expect);
}

TEST(H3CProvider, NumberFields) {
  // atoiOrZero takes an optional single sign and digits only; any space, second sign, trailing
  // character, empty input or value beyond int range gives 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"1400", 1400}, {"0", 0},   {"-5", -5}, {"+5", 5},   {"abc", 0},          {"", 0},
      {" 5", 0},      {"5 ", 0},  {"5x", 0},  {"+", 0},    {"+-5", 0},          {"99999999999", 0},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(providers::h3c::atoiOrZero(in), want) << rt::quote(in);
}

// Each refused request fails inside Connect itself and reports no state to the observer.
TEST(H3CProvider, ConnectRefusals) {
  auto p = testProvider();
  struct Case {
    std::string gateway, account, want;
  };
  const std::vector<Case> cases = {
      {"", "alice", "gateway and account are required"},
      {" \t ", "alice", "gateway and account are required"},
      {"127.0.0.1:1", "", "gateway and account are required"},
      {"127.0.0.1:1", "  ", "gateway and account are required"},
      {"https://", "alice", "client: invalid Server \"https://\""},
      // Checked trimmed, passed on as typed.
      {" 127.0.0.1:1", "alice", "client: invalid Server \" 127.0.0.1:1\""},
  };
  for (auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto req = request(c.gateway);
    req.Profile.Account = c.account;
    auto r = p.Connect(rt::Context::background(), req, rec);
    ASSERT_FALSE(r.has_value()) << c.gateway;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(rec->states().empty());
  }
}

// --- userspace sessions ---

TEST(H3CProvider, UserspaceLifecycle) {
  Gateway gw;
  // The callback receives the login index; two routes are offered, which the status counts as
  // Routes 2.
  gw.setParams([](int) {
    return Gateway::params(kIP, "ROUTES: 198.18.77.0/24, 198.18.78.0/24\r\nDNS: 198.18.40.53\r\nKEEPALIVETIME: 1\r\n");
  });
  // Logins wait at the gateway until released, so the session can be observed before it connects.
  gw.holdLogins(true);
  auto p = testProvider();
  Live live;
  ASSERT_TRUE(live.connect(p, request(gw.hostPort())));

  // Status and counters are read from other threads all along.
  std::atomic<bool> stop{false};
  // Reads Status and Stats every millisecond from a separate thread until the disconnect, so both
  // are read concurrently with the session's own updates.
  std::jthread poller([&] {
    while (!stop) {
      (void)live.s->Status();
      (void)live.s->Stats();
      std::this_thread::sleep_for(1ms);
    }
  });

  // Connect returned while the login still waits at the gateway.
  ASSERT_TRUE(eventually([&] { return gw.heldLogins() == 1; }));
  EXPECT_EQ(live.s->Status().State, "connecting");
  EXPECT_TRUE(live.s->Status().Extra.empty());
  EXPECT_TRUE(live.rec->states().empty());
  gw.holdLogins(false);

  ASSERT_TRUE(live.rec->waitState(core::StateConnected));
  auto st = *live.rec->statusWhen(core::StateConnected);
  EXPECT_EQ(st.State, "connected");
  EXPECT_EQ(st.AssignedIP, kIP);
  EXPECT_EQ(st.NetworkMode, "userspace");
  EXPECT_EQ(st.Routes, 2);
  EXPECT_EQ(st.Error, "");
  ASSERT_TRUE(st.Extra.contains("proxy"));
  ASSERT_TRUE(st.Extra.contains("http_proxy"));
  EXPECT_FALSE(st.Extra.contains("route_proxy"));
  EXPECT_TRUE(st.Extra["proxy"].starts_with("127.0.0.1:")) << st.Extra["proxy"];
  EXPECT_NE(st.Extra["proxy"], "127.0.0.1:0");
  EXPECT_NE(st.Extra["proxy"], st.Extra["http_proxy"]);
  // Stats become Available only after the end, as checked after disconnected.
  EXPECT_FALSE(live.s->Stats().Available);  // counters arrive at the end

  // Out through both proxies: the engine's SYNs come out of the tunnel from the session's
  // address, with the MSS that the default MTU of 1400 gives.
  auto socks = socksConnect(st.Extra["proxy"], kRemote, 80);
  ASSERT_TRUE(socks);
  auto syn = waitPacket(gw, synTo(kRemote, 80));
  ASSERT_TRUE(syn) << "no SYN through the SOCKS proxy";
  EXPECT_EQ(syn->src, kIP);
  // The MSS is the MTU minus 40 bytes of IPv4 and TCP headers: 1400 - 40 = 1360.
  EXPECT_EQ(syn->mss, 1400 - 40);
  auto http = httpConnect(st.Extra["http_proxy"], "198.18.77.2", 8080);
  ASSERT_TRUE(http);
  EXPECT_TRUE(waitPacket(gw, synTo("198.18.77.2", 8080))) << "no SYN through the HTTP proxy";

  // And in: the stack answers a ping that comes through the tunnel.
  ASSERT_TRUE(gw.sendPacket(testgw::icmpEcho(kRemote, kIP, 7, 1)));
  EXPECT_TRUE(waitPacket(gw, echoReplyFrom(kIP)));

  std::string proxyAddr = st.Extra["proxy"];
  live.s->Disconnect();
  live.s->Disconnect();  // any number of times
  ASSERT_TRUE(live.rec->waitState(core::StateDisconnected));
  stop = true;
  poller.join();

  auto states = live.rec->states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], (std::pair<core::State, std::string>{"connected", ""}));
  EXPECT_EQ(states[1], (std::pair<core::State, std::string>{"disconnected", ""}));
  // A single logout is made, carrying the login's cookie.
  EXPECT_EQ(gw.logoutCookies(), (std::vector<std::string>{"ck1"}));
  auto stats = live.s->Stats();
  EXPECT_TRUE(stats.Available);
  EXPECT_GE(stats.TxPackets, 3u);  // two SYNs and the echo reply at least
  EXPECT_GE(stats.RxPackets, 1u);
  // Every IPv4 packet has at least a 20-byte header, so the byte count must exceed 20 per packet.
  EXPECT_GT(stats.TxBytes, stats.TxPackets * 20);
  EXPECT_EQ(live.s->Status().State, "disconnected");
  // The engine is gone with the session: its proxy no longer takes connections.
  EXPECT_FALSE(rt::dial_tcp(rt::Context::background(), proxyAddr, 2s).has_value());
  EXPECT_TRUE(live.rec->hasLog("control: login succeeded"));
  // The cookie must not appear in any log line.
  for (auto& l : live.rec->logs()) EXPECT_EQ(l.find("ck1"), std::string::npos) << l;
}

TEST(H3CProvider, RoutedProxyOnlyWhenEnabled) {
  struct Case {
    core::Map options;
    bool want;
  };
  // The routed proxy needs route_proxy_enabled to be exactly true; false and empty both leave it
  // out.
  const std::vector<Case> cases = {
      {{{"route_proxy_enabled", "true"}, {"route_proxy_addr", "127.0.0.1:0"}, {"route_proxy_fallback", ""}}, true},
      {{{"route_proxy_enabled", "false"}, {"route_proxy_addr", "127.0.0.1:0"}}, false},
      {{{"route_proxy_enabled", ""}, {"route_proxy_addr", "127.0.0.1:0"}}, false},
  };
  for (auto& c : cases) {
    Gateway gw;
    auto p = testProvider();
    Live live;
    ASSERT_TRUE(live.connect(p, request(gw.hostPort(), {}, c.options)));
    ASSERT_TRUE(live.rec->waitState(core::StateConnected));
    auto st = *live.rec->statusWhen(core::StateConnected);
    EXPECT_TRUE(st.Extra.contains("proxy"));
    EXPECT_TRUE(st.Extra.contains("http_proxy"));
    EXPECT_EQ(st.Extra.contains("route_proxy"), c.want);
    if (c.want) {
      EXPECT_TRUE(st.Extra["route_proxy"].starts_with("127.0.0.1:"));
      EXPECT_NE(st.Extra["route_proxy"], "127.0.0.1:0");
    }
  }
}

// The MTU field reaches the engine as it is (not a number: 0, which the engine reads as
// 1500); the handshake field picks the NET_EXTEND form ("0" is the default form).
TEST(H3CProvider, MTUAndHandshakeFields) {
  struct Case {
    core::Map fields;
    int mss;
    bool fullForm;
  };
  // mtu abc or -1 gives 0, read as 1500, so MSS 1460; empty keeps 1400, giving 1360; 1300 gives
  // 1260. Handshake 0, empty and x send the full form with Host and MAC-Address lines, while 2
  // sends only the request line and the cookie.
  const std::vector<Case> cases = {
      {{{"mtu", "abc"}, {"handshake_version", "0"}}, 1460, true},
      {{{"mtu", "1300"}, {"handshake_version", "2"}}, 1260, false},
      {{{"mtu", ""}, {"handshake_version", ""}}, 1360, true},
      {{{"mtu", "-1"}, {"handshake_version", "x"}}, 1460, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fields.at("mtu"));
    Gateway gw;
    auto p = testProvider();
    Live live;
    auto fields = c.fields;
    fields["mac"] = "00-aa-bb-cc-dd-ee";
    ASSERT_TRUE(live.connect(p, request(gw.hostPort(), fields)));
    ASSERT_TRUE(live.rec->waitState(core::StateConnected));
    auto st = *live.rec->statusWhen(core::StateConnected);
    auto socks = socksConnect(st.Extra["proxy"], kRemote, 443);
    ASSERT_TRUE(socks);
    auto syn = waitPacket(gw, synTo(kRemote, 443));
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->mss, c.mss);
    auto hs = gw.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].find("MAC-Address: 00-aa-bb-cc-dd-ee") != std::string::npos, c.fullForm) << hs[0];
    EXPECT_EQ(hs[0].starts_with("NET_EXTEND / HTTP/1.1\r\nHost: " + gw.hostPort() + "\r\n"), c.fullForm) << hs[0];
    if (!c.fullForm) {
      EXPECT_EQ(hs[0], "NET_EXTEND / HTTP/1.1\r\nCookie:ck1\r\n\r\n");
    }
  }
}

// Certificate checks stay on unless the field says exactly one of the truth words.
TEST(H3CProvider, InsecureField) {
  struct Case {
    std::string value;
    bool connects;
  };
  // Only true, True and 1 turn checks off; with TRUE, false or empty the first GET fails on TLS,
  // so the gateway records no request.
  const std::vector<Case> cases = {{"true", true}, {"True", true}, {"1", true}, {"TRUE", false}, {"false", false}, {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    Gateway gw;
    auto p = testProvider();
    Live live;
    ASSERT_TRUE(live.connect(p, request(gw.hostPort(), {{"insecure", c.value}})));
    if (c.connects) {
      EXPECT_TRUE(live.rec->waitState(core::StateConnected));
      continue;
    }
    ASSERT_TRUE(live.rec->waitEnd());
    auto states = live.rec->states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, core::StateError);
    EXPECT_TRUE(states[0].second.starts_with("control: GET /client_getinfo.cgi: ")) << states[0].second;
    EXPECT_TRUE(gw.requests().empty());
  }
}

// Modes that end up in userspace, whatever the name field says.
TEST(H3CProvider, UserspaceModes) {
  struct Case {
    std::string mode, name;
  };
  // userspace is matched after trimming and without case; empty, auto with a blank name, and
  // unknown modes also end in userspace.
  const std::vector<Case> cases = {{"userspace", "tw0"}, {" UserSpace ", ""}, {"", ""}, {"auto", " "}, {"bogus", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Gateway gw;
    auto p = testProvider();
    Live live;
    ASSERT_TRUE(live.connect(p, request(gw.hostPort(), {{"tun_mode", c.mode}, {"tun_name", c.name}})));
    ASSERT_TRUE(live.rec->waitState(core::StateConnected));
    EXPECT_EQ(live.rec->statusWhen(core::StateConnected)->NetworkMode, "userspace");
  }
}

TEST(H3CProvider, ReconnectWithNewAddress) {
  Gateway gw;
  // The first login gets kIP, later ones 198.18.40.7.
  gw.setParams([](int n) { return Gateway::params(n == 0 ? kIP : "198.18.40.7", "ROUTES: 198.18.77.0/24\r\n"); });
  auto p = testProvider();
  Live live;
  ASSERT_TRUE(live.connect(p, request(gw.hostPort())));
  ASSERT_TRUE(live.rec->waitState(core::StateConnected));

  // The reconnect appears only in the log and in the status's AssignedIP, not as a new state.
  gw.dropTunnel();
  ASSERT_TRUE(eventually([&] { return live.rec->hasLog("session: reconnected on attempt 1"); }, kLong));
  EXPECT_EQ(live.s->Status().AssignedIP, "198.18.40.7");
  EXPECT_EQ(live.s->Status().State, "connected");
  EXPECT_EQ(live.rec->states().size(), 1u) << "the reconnect is not a new state";

  // The engine keeps the first address: it answers there and ignores the new one.
  ASSERT_TRUE(gw.sendPacket(testgw::icmpEcho(kRemote, "198.18.40.7", 9, 1)));
  ASSERT_TRUE(gw.sendPacket(testgw::icmpEcho(kRemote, kIP, 9, 2)));
  EXPECT_TRUE(waitPacket(gw, echoReplyFrom(kIP)));
  // This is checked after the reply at kIP has arrived, and the echo to the new address was sent
  // before that one.
  EXPECT_FALSE(seenPacket(gw, echoReplyFrom("198.18.40.7")));

  live.end();
  EXPECT_EQ(live.rec->states().size(), 2u);
  // The session ends with one more state and one logout in total.
  EXPECT_EQ(gw.logoutCookies(), (std::vector<std::string>{"ck1"}));
}

TEST(H3CProvider, FirstLoginFailureIsAnError) {
  Gateway gw;
  // A failed first login ends the session in the error state, with no tunnel handshake and no
  // logout; stats are still Available at the end.
  gw.setLoginResult("failure");
  auto p = testProvider();
  Live live;
  ASSERT_TRUE(live.connect(p, request(gw.hostPort())));
  ASSERT_TRUE(live.rec->waitState(core::StateError));
  auto states = live.rec->states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].second, "control: login failed: \"failure\"");
  EXPECT_EQ(live.s->Status().Error, "control: login failed: \"failure\"");
  EXPECT_TRUE(live.s->Stats().Available);
  EXPECT_TRUE(gw.handshakes().empty());
  EXPECT_TRUE(gw.logoutCookies().empty());
}

TEST(H3CProvider, DisconnectWhileWaitingToReconnect) {
  Gateway gw;
  auto p = testProvider();
  Live live;
  ASSERT_TRUE(live.connect(p, request(gw.hostPort())));
  ASSERT_TRUE(live.rec->waitState(core::StateConnected));
  gw.dropTunnel();
  // After the drop the session waits before retrying; Disconnect must cut that wait short rather
  // than wait it out.
  ASSERT_TRUE(eventually([&] { return live.rec->hasLog("session: tunnel dropped"); }));
  auto t0 = std::chrono::steady_clock::now();
  live.s->Disconnect();
  ASSERT_TRUE(live.rec->waitState(core::StateDisconnected, 4s)) << "the 5 s wait must not hold the end up";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(live.rec->states().back().second, "");
  EXPECT_EQ(gw.logoutCookies(), (std::vector<std::string>{"ck1"}));
  // No second handshake is attempted.
  EXPECT_EQ(gw.handshakes().size(), 1u);
}

// Dropping the session without Disconnect ends it, from wherever it is dropped.
TEST(H3CProvider, DroppedSession) {
  struct Case {
    std::string name;
    core::State dropIn;  // "" means from the test's thread once connected
  };
  const std::vector<Case> cases = {
      {"from the caller", ""},
      {"inside the connected callback", core::StateConnected},
      {"inside the final callback", core::StateDisconnected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    auto p = testProvider();
    auto rec = std::make_shared<Recorder>();
    std::mutex mu;
    std::shared_ptr<core::Session> held;
    std::atomic<bool> dropped{false};
    // In the final-callback case Disconnect is called from inside the connected callback, under mu
    // while held is still set, and the handle is then dropped when disconnected arrives. In the
    // connected case the handle is dropped inside the connected callback.
    rec->onState = [&](const core::State& s) {
      if (s == core::StateConnected && c.dropIn == core::StateDisconnected) {
        std::lock_guard lk(mu);
        held->Disconnect();
      }
      if (s != c.dropIn) return;
      std::shared_ptr<core::Session> mine;
      {
        std::lock_guard lk(mu);
        // The handle is moved out under mu and dropped outside it, after the recorder's pointer is
        // cleared, so the recorder no longer reads the ending session.
        mine = std::move(held);
      }
      rec->session = nullptr;
      mine.reset();
      dropped = true;
    };
    auto r = p.Connect(rt::Context::background(), request(gw.hostPort()), rec);
    ASSERT_TRUE(r.has_value());
    {
      std::lock_guard lk(mu);
      held = *r;
    }
    rec->session = held.get();
    // Releasing r's copy leaves held as the only owner, so dropping held ends the session.
    r->reset();
    if (c.dropIn.empty()) {
      ASSERT_TRUE(rec->waitState(core::StateConnected));
      rec->session = nullptr;
      auto t0 = std::chrono::steady_clock::now();
      std::shared_ptr<core::Session> mine;
      {
        std::lock_guard lk(mu);
        mine = std::move(held);
      }
      mine.reset();  // returns at once; the end is reported when the logout is done
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      dropped = true;
    }
    // In every case exactly connected and disconnected are reported and one logout is made.
    ASSERT_TRUE(rec->waitState(core::StateDisconnected));
    EXPECT_TRUE(eventually([&] { return dropped.load(); }));
    EXPECT_TRUE(eventually([&] { return gw.logoutCookies().size() == 1; }));
    EXPECT_EQ(rec->states().size(), 2u);
  }
}

TEST(H3CProvider, DroppedDuringLogin) {
  Gateway gw;
  gw.holdLogins(true);
  auto p = testProvider();
  auto rec = std::make_shared<Recorder>();
  auto r = p.Connect(rt::Context::background(), request(gw.hostPort()), rec);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(eventually([&] { return gw.heldLogins() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  // Dropping during the held login returns quickly, reports only disconnected with no error, and
  // no tunnel handshake follows.
  r->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(rec->waitEnd());
  auto states = rec->states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], (std::pair<core::State, std::string>{"disconnected", ""}));
  EXPECT_TRUE(gw.handshakes().empty());
}

// Ending a session never waits for the gateway: Disconnect and dropping the handle return
// at once while the logout takes 5 s, and "disconnected" comes when the logout is done.
TEST(H3CProviderEnd, EndingReturnsAtOnceWhileTheLogoutIsSlow) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "Disconnect");
    gatesim_test::Sim gw;
    ASSERT_TRUE(gw.Ok());
    // The simulator's control channel confirms the delay by echoing the new value.
    ASSERT_EQ(gw.Ctl("logout-delay 5"), "ok logout-delay=5");
    auto p = testProvider();
    Live live;
    ASSERT_TRUE(live.connect(p, SimRequest(gw.Addr())));
    ASSERT_TRUE(live.rec->waitState(core::StateConnected)) << rt::list_text(live.rec->logs());
    // One tunnel and one session are open on the gateway.
    ASSERT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=1 sessions=1 ")) << gw.Ctl("status");

    auto t0 = std::chrono::steady_clock::now();
    if (drop) {
      live.rec->session = nullptr;
      live.s.reset();
    } else {
      live.s->Disconnect();
    }
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 50ms);
    // The gateway holds the logout: the session is still on it and the end not reported.
    std::this_thread::sleep_for(1s);
    // A second later the tunnel is gone, but the held logout keeps the gateway's session and only
    // connected has been recorded.
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=0 sessions=1 ")) << gw.Ctl("status");
    EXPECT_EQ(live.rec->states().size(), 1u);

    ASSERT_TRUE(live.rec->waitState(core::StateDisconnected, 15s));
    // disconnected arrives only after about the 5 s logout delay; 4.5 s allows some slack in
    // timing.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=0 sessions=0 ")) << gw.Ctl("status");
    auto states = live.rec->states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1], (std::pair<core::State, std::string>{"disconnected", ""}));
    // A slow logout produces no logout log line.
    EXPECT_FALSE(live.rec->hasLog("logout:"));
  }
}

// --- TUN mode, inside a network namespace of the test's own ---

struct Recorded {
  std::mutex mu;
  std::vector<std::string> commands;
  void add(const std::string& program, const netcfg::Args& args) {
    std::lock_guard lk(mu);
    commands.push_back(program + " " + rt::list_text(args));
  }
  bool has(std::string_view prefix) {
    std::lock_guard lk(mu);
    for (auto& c : commands)
      if (c.starts_with(prefix)) return true;
    return false;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return commands.size();
  }
};

// `ip` runs for real (inside the namespace); the resolver tools are only recorded, so the
// host's resolver is never touched.
netcfg::Commands recordingCommands(Recorded& rec) {
  auto real = netcfg::systemCommands();
  netcfg::Commands c;
  // run records every program but only passes ip to the real runner.
  c.run = [&rec, real](const std::string& program, const netcfg::Args& args) -> rt::Error {
    rec.add(program, args);
    if (program == "ip") return real.run(program, args);
    return {};
  };
  // runOutput passes ip through unrecorded; any other program is recorded and fails.
  c.runOutput = [&rec, real](const std::string& program, const netcfg::Args& args) -> rt::Result<std::string> {
    if (program == "ip") return real.runOutput(program, args);
    rec.add(program, args);
    return rt::fail(rt::Error("not run in tests"));
  };
  c.runInput = [&rec](const std::string& program, const netcfg::Args& args, const std::string&) -> rt::Error {
    rec.add(program, args);
    return {};
  };
  // Only ip and resolvectl are reported as present, so resolver setup finds resolvectl as its
  // tool.
  c.lookPath = [](const std::string& program) { return program == "ip" || program == "resolvectl"; };
  return c;
}

std::string ipOut(const std::vector<std::string>& argv) { return testns::sh(argv); }

TEST(H3CProviderTun, TunModes) {
  TW_ENTER_NETNS(ns);
  // A device name of this process's own: tw plus the pid modulo 100000.
  std::string own = fmt::format("tw{}", getpid() % 100000);
  struct Case {
    std::string mode, name, mtu;
    bool noRoutes, fullTunnel;
    std::string wantDev;
    int wantMTU;
  };
  // Mode is trimmed and matched without case; in TUN mode a non-numeric or empty mtu ends at 1400;
  // auto with a name gives TUN on that name; noRoutes leaves the device without its address and
  // runs no recorded commands.
  const std::vector<Case> cases = {
      {"tun", "", "1400", false, true, "inode0", 1400},
      {" TUN ", "", "abc", false, false, "inode0", 1400},
      {"auto", own, "1300", false, false, own, 1300},
      {"tun", " " + own + " ", "", true, true, own, 1400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.name + "/" + c.mtu);
    Recorded cmds;
    netcfg::ScopedCommands scope(recordingCommands(cmds));
    Gateway gw;
    gw.setParams([](int) {
      return Gateway::params(kIP, "ROUTES: 198.19.0.0/16\r\nDNS: 198.18.40.53\r\nDOMAINROUTES: corp.test\r\n");
    });
    auto p = testProvider();
    Live live;
    ASSERT_TRUE(live.connect(p, request(gw.hostPort(), {{"tun_mode", c.mode},
                                                        {"tun_name", c.name},
                                                        {"mtu", c.mtu},
                                                        {"no_routes", c.noRoutes ? "yes" : ""},
                                                        {"full_tunnel", c.fullTunnel ? "on" : "off"}})));
    ASSERT_TRUE(live.rec->waitState(core::StateConnected)) << rt::list_text(live.rec->logs());
    auto st = *live.rec->statusWhen(core::StateConnected);
    EXPECT_EQ(st.NetworkMode, "tun");
    EXPECT_EQ(st.AssignedIP, kIP);
    EXPECT_EQ(st.Routes, 1);
    // TUN mode opens no proxies, so Extra is empty.
    EXPECT_TRUE(st.Extra.empty());

    // "connected" comes with the handshake; the supervisor installs the configuration next.
    if (!c.noRoutes) {
      // The resolvectl domain command is taken as the sign that the configuration is installed
      // before the device is inspected.
      EXPECT_TRUE(eventually([&] { return cmds.has("resolvectl [domain"); }));
    }
    std::string link = ipOut({"ip", "-o", "link", "show", "dev", c.wantDev});
    EXPECT_NE(link.find(fmt::format(" mtu {} ", c.wantMTU)), std::string::npos) << link;
    std::string addr = ipOut({"ip", "-o", "-4", "addr", "show", "dev", c.wantDev});
    if (c.noRoutes) {
      // With no_routes no command is run through run, yet the device still exists with its MTU.
      EXPECT_EQ(cmds.size(), 0u);
      EXPECT_EQ(addr.find(kIP), std::string::npos) << addr;
    } else {
      EXPECT_NE(addr.find(std::string(kIP) + "/24"), std::string::npos) << addr;
      EXPECT_NE(ipOut({"ip", "route", "show", "198.19.0.0/16"}).find("dev " + c.wantDev), std::string::npos);
      EXPECT_TRUE(cmds.has(fmt::format("ip [link set dev {} mtu {}]", c.wantDev, c.wantMTU)));
      EXPECT_TRUE(cmds.has(fmt::format("resolvectl [dns {} 198.18.40.53]", c.wantDev)));
      EXPECT_TRUE(cmds.has(fmt::format("resolvectl [domain {} ~corp.test]", c.wantDev)));
      EXPECT_TRUE(cmds.has("ip [route add 127.0.0.1/32"));  // the gateway's bypass
      // Full tunnel adds two /1 routes that together cover every address and are more specific
      // than a default route.
      EXPECT_EQ(cmds.has(fmt::format("ip [route add 0.0.0.0/1 dev {}]", c.wantDev)), c.fullTunnel);
      EXPECT_EQ(cmds.has(fmt::format("ip [route add 128.0.0.0/1 dev {}]", c.wantDev)), c.fullTunnel);
    }

    live.end();
    EXPECT_EQ(live.rec->states().back().first, core::StateDisconnected);
    // The device must be gone after the end.
    EXPECT_TRUE(ipOut({"ip", "link", "show", "dev", c.wantDev}).starts_with("ERROR")) << "interface left behind";
    EXPECT_EQ(gw.logoutCookies().size(), 1u);
  }
}

// A gateway typed without a port is reached on 443 by both planes. Port 443 is only free
// for a test inside a namespace of its own.
TEST(H3CProviderTun, GatewayWithoutPortUses443ForTheTunnelToo) {
  TW_ENTER_NETNS(ns);
  // The simulator listens on 443 inside the namespace.
  gatesim_test::Sim gw(gatesim_test::with_args({"--listen", "127.0.0.1:443"}));
  ASSERT_TRUE(gw.Ok());
  // A bare host and a full URL without a port must both reach 443 for control and tunnel, which
  // the simulator's tunnel count of 1 shows.
  for (std::string typed : {"127.0.0.1", "https://127.0.0.1/svpn/index.cgi"}) {
    SCOPED_TRACE(typed);
    auto p = testProvider();
    Live live;
    ASSERT_TRUE(live.connect(p, SimRequest(typed)));
    ASSERT_TRUE(live.rec->waitState(core::StateConnected, 10s)) << rt::list_text(live.rec->logs());
    EXPECT_TRUE(gw.Ctl("status").starts_with("ok family=h3c tunnels=1 ")) << gw.Ctl("status");
    live.end();
    EXPECT_EQ(live.rec->states().back().first, core::StateDisconnected);
  }
}

// Real traffic between the namespace's kernel stack and the gateway, through the TUN device.
TEST(H3CProviderTun, KernelTrafficThroughTheTunnel) {
  TW_ENTER_NETNS(ns);
  Recorded cmds;
  netcfg::ScopedCommands scope(recordingCommands(cmds));
  Gateway gw;
  gw.setParams([](int) { return Gateway::params(kIP, "ROUTES: 198.19.0.0/16\r\n"); });
  auto p = testProvider();
  Live live;
  ASSERT_TRUE(live.connect(p, request(gw.hostPort(), {{"tun_mode", "tun"}})));
  ASSERT_TRUE(live.rec->waitState(core::StateConnected)) << rt::list_text(live.rec->logs());
  // "connected" comes with the handshake; the supervisor installs the configuration next.
  ASSERT_TRUE(eventually([&] { return ipOut({"ip", "route", "show", "198.19.0.0/16"}).find("inode0") != std::string::npos; }));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Binding to kIP works only once the address is on the device; the 5 s receive timeout bounds
  // the recv below.
  auto local = rt::to_sockaddr(*rt::IP::parse(kIP), 7777);
  ASSERT_EQ(::bind(fd, local.get(), local.len), 0) << std::strerror(errno);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Out: a datagram to a routed address leaves through inode0 and the tunnel.
  auto remote = rt::to_sockaddr(*rt::IP::parse("198.19.5.5"), 9999);
  ASSERT_EQ(::sendto(fd, "out", 3, 0, remote.get(), remote.len), 3);
  auto seen = waitPacket(gw, [](const testgw::Seen& s) { return s.proto == 17 && s.dport == 9999; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->src, kIP);
  EXPECT_EQ(seen->dst, "198.19.5.5");
  EXPECT_EQ(seen->sport, 7777);
  EXPECT_EQ(seen->data, "out");

  // In: a datagram from the gateway reaches the socket.
  ASSERT_TRUE(gw.sendPacket(testgw::udpPacket("198.19.5.5", 9999, kIP, 7777, "in")));
  char buf[16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_EQ(n, 2) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 2), "in");

  live.s->Disconnect();
  ASSERT_TRUE(live.rec->waitState(core::StateDisconnected));
  auto stats = live.s->Stats();
  EXPECT_TRUE(stats.Available);
  EXPECT_GE(stats.TxPackets, 1u);
  // Exactly one packet came in, the datagram sent by the gateway.
  EXPECT_EQ(stats.RxPackets, 1u);
  // That datagram is 30 bytes: a 20-byte IPv4 header, an 8-byte UDP header and the 2-byte payload.
  EXPECT_EQ(stats.RxBytes, 30u);
}

}  // namespace
