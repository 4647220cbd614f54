/*
 * Tests the DPTech provider: its description and fields, its config file names, its refusal of
 * incomplete requests, and whole sessions run on `client::Deps` built by `Scripted`. Connect
 * returns a session at once while the work goes on in a task, so the tests watch it through a
 * Recorder that collects state changes and log lines, and they wait with Eventually or WaitEnd.
 * The session tests run in their own network namespace, with a DPTechUdpPeer as the gateway's UDP
 * end. The disconnect test wraps each dependency so that it pauses at a chosen step, then checks
 * that the network, the process's threads and the web session are back as they were.
 */
#include "dptech/provider/provider.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/providers/base/tasks.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/dptech_udp_peer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/observer.hpp"
#include "tests/support/ip_packets.hpp"
#include "tests/support/wait.hpp"

namespace dptech::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
namespace client = ::dptech::client;

using Recorder = testsupport::ObserverRecorder;

// The states as "state" or "state: error".
std::vector<std::string> StateTexts(Recorder& rec) {
  // Keeps the recorder's order, so the vectors compared below list states in the order the session
  // reported them.
  std::vector<std::string> out;
  for (auto& [st, err] : rec.States()) out.push_back(err.empty() ? st : st + ": " + err);
  return out;
}

// Joins every log line with no separator; used for substring searches and as a failure message.
std::string Logs(Recorder& rec) {
  std::string out;
  for (auto& l : rec.GetLogs()) out += l;
  return out;
}

// Fake dependencies tuned through the public fields before Make; the lambdas capture `this`, so a
// Scripted must outlive the Deps and any Provider built from them.
struct Scripted {
  // Counts only Logout calls, not LogoutSession; atomic because the session's task increments it
  // while the test thread reads it.
  std::atomic<int> Logouts{0};
  // Non-empty makes Login fail with this exact message and leaves CookieVal unset.
  std::string LoginError;
  // When true, every KeepAlive returns ErrSessionExpired, which ends the session with "session
  // timed out" in the failure test.
  bool ExpireOnKeepAlive = false;
  client::Deps Make() {
    client::Deps d;
    d.Login = [this](const rt::Context&, client::DPTechClient& c) {
      if (!LoginError.empty()) return rt::Error(LoginError);
      c.CookieVal = "cookie";
      return rt::Error();
    };
    // Always succeeds and is not counted, so Logouts reflects only the current session's own
    // logout.
    d.LogoutSession = [](const rt::Context&, client::DPTechClient&, const std::string&) { return rt::Error(); };
    d.GetIPConfig = [](const rt::Context&, client::DPTechClient& c) {
      c.AssignedIP = *rt::IP::parse("198.18.100.6");
      c.SubnetMask = {255, 255, 255, 0};
      c.Routes = {{*rt::IP::parse("198.18.0.0"), {255, 255, 0, 0}}};
      c.OutboundSA = {0x1001, std::vector<uint8_t>(16, 'a'), std::vector<uint8_t>(20, 'b'), 0,
                      testsupport::DPTechUdpPeer::DataPort};
      c.InboundSA = {0x2002, std::vector<uint8_t>(16, 'c'), std::vector<uint8_t>(20, 'd'),
                     testsupport::DPTechUdpPeer::DataPort, 0};
      // Marks the configuration as complete, as the real GetIPConfig does on success.
      c.HasLegacyConfigParsed = true;
      return rt::Error();
    };
    d.KeepAlive = [this](const rt::Context&, client::DPTechClient&) {
      return ExpireOnKeepAlive ? ::dptech::sslvpn::ErrSessionExpired : rt::Error();
    };
    d.Logout = [this](const rt::Context&, client::DPTechClient&) {
      ++Logouts;
      return rt::Error();
    };
    // Caps every pause at 50 ms so keep-alive loops move quickly, while still passing ctx so a
    // cancelled session stops waiting.
    d.Wait = [](const rt::Context& ctx, rt::Duration dur) { return rt::sleep(ctx, std::min<rt::Duration>(dur, 50ms)); };
    return d;
  }
};

// Each test points TARNWICK_CONFIG_DIR at its own temporary directory, so profile INI files (read
// back as profiles/p1.ini) land there, and TearDown unsets it again.
class DPTechProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TARNWICK_CONFIG_DIR", dir_.GetPath().c_str(), 1); }
  void TearDown() override { ::unsetenv("TARNWICK_CONFIG_DIR"); }
  // Builds a complete request from the default profile; the fields overwrite or add to the
  // profile's own, and the default userspace tun_mode needs no TUN device.
  core::ConnectRequest Request(const core::Map& fields = {{"tun_mode", "userspace"}}) {
    core::ConnectRequest r;
    r.Profile = Provider().DefaultProfile();
    r.Profile.ID = "p1";
    r.Profile.Gateway = "127.0.0.1:443";
    r.Profile.Account = "alice";
    for (auto& [k, v] : fields) r.Profile.Fields[k] = v;
    r.Secret = "pw";
    return r;
  }
  testsupport::TempDir dir_{"dpprov"};
  // Port 0 lets the system pick free ports; the session reports the real addresses in
  // Extra["proxy"] and Extra["http_proxy"].
  LocalProxies proxies_{"127.0.0.1:0", "127.0.0.1:0"};
};

TEST(DPTechProvider, Description) {
  Provider p;
  EXPECT_EQ(p.ID(), "dptech");
  EXPECT_EQ(p.Name(), "DPTech SSL VPN");
  EXPECT_FALSE(p.Experimental());
  auto c = p.Capabilities();
  EXPECT_TRUE(c.TUN && c.Userspace && c.FullTunnel);
  EXPECT_FALSE(c.Captcha || c.Resume);
  auto f = p.Fields();
  // Order matters: callers see the fields as tun_mode, full_tunnel, insecure.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].Key, "tun_mode");
  EXPECT_EQ(f[0].Default, "auto");
  EXPECT_EQ(f[1].Key, "full_tunnel");
  EXPECT_EQ(f[1].Label, "Full tunnel (default route)");
  // The same field as the H3C form's, but checking certificates unless asked not to.
  EXPECT_EQ(f[2].Key, "insecure");
  EXPECT_EQ(f[2].Label, "Skip TLS verification");
  EXPECT_EQ(f[2].Kind, core::FieldBool);
  EXPECT_EQ(f[2].Default, "");
  auto d = p.DefaultProfile();
  EXPECT_EQ(d.Provider, "dptech");
  EXPECT_EQ(d.Name, "dptech");
  EXPECT_EQ(d.Fields, (core::Map{{"tun_mode", "auto"}}));
}

TEST(DPTechProvider, ConfigFileNamesStayInTheirDirectory) {
  struct Case {
    std::string ID, Host, Account, Want;
  };
  // Characters outside the allowed set become "_" (the two-byte "ü" yields a single "_"); an empty
  // ID falls back to host "-" account, so all-empty gives "-.ini". ".." survives but, with no "/",
  // cannot leave the directory.
  const Case cases[] = {
      {"", "192.0.2.7", "user one", "192.0.2.7-user_one.ini"},
      {"büro/1", "h", "a", "b_ro_1.ini"},
      {"../../etc/passwd", "h", "a", ".._.._etc_passwd.ini"},
      {"..", "h", "a", "...ini"},
      {"a\\b\nc", "h", "a", "a_b_c.ini"},
      {"", "", "", "-.ini"},
  };
  for (const auto& c : cases) {
    core::Profile p;
    p.ID = c.ID;
    p.Account = c.Account;
    auto got = ConfigFileName(p, c.Host);
    EXPECT_EQ(got, c.Want) << c.ID;
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
}

// Each case removes exactly one required value; Connect then fails itself instead of returning a
// session.
TEST_F(DPTechProviderTest, ConnectRefusals) {
  Scripted s;
  Provider p(proxies_, s.Make());
  struct Case {
    std::string Gateway, Account, Secret, Want;
  };
  const Case cases[] = {
      {"", "alice", "pw", "gateway: gateway address is required"},
      {"127.0.0.1:443", "", "pw", "account is required"},
      {"127.0.0.1:443", "alice", "", "password is required (none stored in the INI file or OS keyring)"},
  };
  for (const auto& c : cases) {
    auto req = Request();
    req.Profile.Gateway = c.Gateway;
    req.Profile.Account = c.Account;
    req.Secret = c.Secret;
    auto r = p.Connect(rt::Context::background(), req, std::make_shared<Recorder>());
    ASSERT_FALSE(r) << c.Want;
    EXPECT_EQ(r.error().message(), c.Want);
  }
}

// The whole userspace road with the real tunnel and engine: the gateway's ping reaches the
// engine and its answer comes back through the bridge and the tunnel.
TEST_F(DPTechProviderTest, UserspaceLifecycle) {
  // Gives the test its own network namespace, so the tunnel's interface and routes stay out of the
  // host's.
  TW_ENTER_NETNS(ns);
  testsupport::DPTechUdpPeer gw;
  Scripted s;
  Provider p(proxies_, s.Make());
  auto rec = std::make_shared<Recorder>();
  // tun_mode "auto" ends up as NetworkMode "userspace" here, as the Status check below shows.
  auto r = p.Connect(rt::Context::background(), Request({{"tun_mode", "auto"}, {"insecure", "true"}}), rec);
  ASSERT_TRUE(r) << r.error().message();
  rec->Session = r->get();
  // The recorder reads the session's status until the session has gone.
  auto unhook = std::shared_ptr<void>(nullptr, [&](void*) {
    rec->Session = nullptr;
  });
  // Three states: "connecting", "connected" with the address, then "connected" again once the
  // proxies are up.
  ASSERT_TRUE(Eventually([&] { return StateTexts(*rec).size() >= 3; })) << Logs(*rec);
  EXPECT_EQ(StateTexts(*rec), (std::vector<std::string>{"connecting", "connected", "connected"}));
  // The address is known at the first "connected", the proxies from the second on.
  EXPECT_EQ(rec->StatusWhen(core::StateConnected)->AssignedIP, "198.18.100.6");
  auto at = (*r)->Status();
  EXPECT_EQ(at.AssignedIP, "198.18.100.6");
  EXPECT_EQ(at.NetworkMode, "userspace");
  EXPECT_EQ(at.Routes, 1);
  EXPECT_NE(at.Extra["proxy"], "");
  EXPECT_NE(at.Extra["http_proxy"], "");
  EXPECT_NE(Logs(*rec).find("[+] Authenticating with gateway..."), std::string::npos) << Logs(*rec);
  EXPECT_NE(Logs(*rec).find("dptech userspace: SOCKS5 proxy on " + at.Extra["proxy"]), std::string::npos);
  std::string ini = testsupport::ReadFile(dir_.File("profiles/p1.ini"));
  // The session writes its settings to the profile's INI, with ForceLegacy=1 and the request's
  // TunMode.
  EXPECT_NE(ini.find("ForceLegacy=1\nTunMode=auto\n"), std::string::npos) << ini;

  // A throwaway client run through a second Scripted's GetIPConfig yields the same SAs the session
  // got, which the peer needs to seal and open packets.
  Scripted keys;
  auto probe = client::DPTechClient::New("127.0.0.1", "443", "a", "b");
  ASSERT_TRUE(probe);
  keys.Make().GetIPConfig(rt::Context::background(), **probe);
  gw.Keys((*probe)->OutboundSA, (*probe)->InboundSA);
  auto to = gw.SyncFrom();
  gw.Send(gw.Seal(1, testsupport::IcmpEcho("198.18.0.1", "198.18.100.6", 7, 1)), to);
  std::optional<testsupport::Seen> reply;
  // Reads up to 20 datagrams because other traffic can arrive before the reply; only ICMP
  // (protocol 1) type 0, an echo reply, is accepted, and a datagram that does not open ends the
  // search.
  for (int i = 0; i < 20 && !reply; ++i) {
    auto pkt = gw.Open(gw.Receive());
    if (!pkt) break;
    auto seen = testsupport::Parse(*pkt);
    if (seen && seen->Proto == 1 && seen->IcmpType == 0) reply = seen;
  }
  ASSERT_TRUE(reply) << "no echo reply through the tunnel: rx " << (*r)->Stats().RxPackets << " tx " << (*r)->Stats().TxPackets << " to " << to.text();
  EXPECT_EQ(reply->Src, "198.18.100.6");
  EXPECT_EQ(reply->Dst, "198.18.0.1");
  // The counters can lag behind the reply, hence Eventually.
  ASSERT_TRUE(Eventually([&] {
    auto st = (*r)->Stats();
    return st.Available && st.RxPackets >= 1 && st.TxPackets >= 1;
  }));

  (*r)->Disconnect();
  ASSERT_TRUE(rec->WaitEnd());
  EXPECT_EQ(StateTexts(*rec),
            (std::vector<std::string>{"connecting", "connected", "connected", "disconnecting", "disconnected"}));
  // The web session is logged out exactly once on a user disconnect.
  EXPECT_EQ(s.Logouts, 1);
  // The stack's lines come as observer lines: without their line end, and the logout's
  // before the end.
  auto logs = rec->GetLogs();
  EXPECT_NE(std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.ends_with("] [+] Session logged out successfully."); }),
            logs.end())
      << Logs(*rec);
  rec->Session = nullptr;
}

// Connect succeeds in both cases because the failure comes later, on the session's task; the final
// state carries "error: ", whose 7 characters substr(7) strips to match Status().Error, and no
// logout follows a failed login or an expired session.
TEST_F(DPTechProviderTest, FailuresEndTheSessionWithTheirMessage) {
  TW_ENTER_NETNS(ns);
  testsupport::DPTechUdpPeer gw;
  struct Case {
    std::string LoginError;
    bool Expire;
    std::string Want;
    std::vector<std::string> States;
  };
  const Case cases[] = {
      {"authentication failed: wrong password", false, "error: authentication failed: wrong password",
       {"connecting", "error: authentication failed: wrong password"}},
      {"", true, "error: session timed out", {"connecting", "connected", "connected", "error: session timed out"}},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.LoginError = c.LoginError;
    s.ExpireOnKeepAlive = c.Expire;
    auto deps = s.Make();
    // Short interval so the expiring keep-alive comes within the test's wait.
    deps.KeepAliveEvery = 20ms;
    Provider p(proxies_, deps);
    auto rec = std::make_shared<Recorder>();
    auto r = p.Connect(rt::Context::background(), Request(), rec);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(rec->WaitEnd()) << c.Want;
    EXPECT_EQ(StateTexts(*rec), c.States);
    EXPECT_EQ((*r)->Status().Error, c.Want.substr(7));
    EXPECT_EQ(s.Logouts, 0);
  }
}

// Counts the entries of /proc/self/task, one per thread of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A disconnect at any step of a TUN-mode connect, from the caller's thread while the step is
// under way: the session ends with every change it made undone (interface, address, routes,
// the full tunnel's bypass route, the web session) and nothing changed afterwards, and no
// thread of it is left.
TEST_F(DPTechProviderTest, DisconnectDuringATunConnectUndoesEverything) {
  TW_ENTER_NETNS(ns);
  std::string why;
  // An uplink with a default route, which the full tunnel pins the gateway to.
  ASSERT_TRUE(testns::Uplink("up0", "203.0.113.2/24", "203.0.113.1", &why)) << why;
  testsupport::DPTechUdpPeer gw;
  // Links, addresses and the routes of all tables as text; an equal string means the network is
  // unchanged.
  auto network = [] {
    return testns::Sh({"ip", "-o", "link"}) + testns::Sh({"ip", "-o", "addr"}) +
           testns::Sh({"ip", "route", "show", "table", "all"});
  };
  struct Case {
    std::string At;  // the step the user disconnects in
    bool Changed;    // the step has changed the network when the disconnect comes
  };
  const Case cases[] = {
      {"login", false},
      // The synchronisation with the gateway has not begun: it ends at once.
      {"tunnel", false},
      // The interface is there, unconfigured; the gateway's answer comes after the
      // disconnect and configures nothing.
      {"ip config", true},
      {"interface", true},
      {"full tunnel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.At);
    const std::string before = network();
    // Baseline taken before each case, so threads left by an earlier case do not count against
    // this one.
    const size_t threads = ThreadCount();
    std::string during;
    std::atomic<bool> at_step{false}, disconnected{false};
    // Also raised by the configure wrappers before they act, so any step begun after the
    // disconnect shows up.
    std::atomic<int> late{0};  // steps begun after the disconnect
    // On the session's task: holds the step until the caller has disconnected.
    auto hold = [&](const std::string& at) {
      if (disconnected) ++late;
      if (at != c.At) return;
      during = network();
      at_step = true;
      Eventually([&] { return disconnected.load(); }, 10s);
    };
    Scripted s;
    auto deps = s.Make();
    // Logs in first and holds afterwards, so a web session exists and must be logged out: Logouts
    // is 1 in every case.
    deps.Login = [&, login = deps.Login](const rt::Context& ctx, client::DPTechClient& cl) {
      auto err = login(ctx, cl);
      hold("login");
      return err;
    };
    // Wraps the real StartTunnel, so the interface is really created, but holds before it starts.
    deps.StartTunnel = [&, start = client::SystemDeps().StartTunnel](const rt::Context& ctx,
                                                                      const client::DPTechClient& cl,
                                                                      const std::string& name) {
      hold("tunnel");
      return start(ctx, cl, name);
    };
    // Holds before fetching, while the tunnel's interface exists but is unconfigured.
    deps.GetIPConfig = [&, get = deps.GetIPConfig](const rt::Context& ctx, client::DPTechClient& cl) {
      hold("ip config");
      return get(ctx, cl);
    };
    // Runs the real configuration and holds after it, so the change is in place at the disconnect
    // and the session must undo it.
    deps.ConfigureInterface = [&](const std::string& name, const rt::IP& addr, const std::array<uint8_t, 4>& mask,
                                  std::span<const rt::Prefix> routes) {
      if (disconnected) ++late;
      auto td = ::dptech::sslvpn::ConfigureInterface(name, addr, mask, routes);
      hold("interface");
      return td;
    };
    deps.ConfigureFullTunnel = [&](const std::string& name, const std::optional<rt::IP>& gateway) {
      if (disconnected) ++late;
      auto td = ::dptech::sslvpn::ConfigureFullTunnel(name, gateway);
      hold("full tunnel");
      return td;
    };
    Provider p(proxies_, deps);
    auto rec = std::make_shared<Recorder>();
    auto r = p.Connect(rt::Context::background(),
                       Request({{"tun_mode", "tun"}, {"tun_name", "dptw0"}, {"full_tunnel", "1"}}), rec);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(Eventually([&] { return at_step.load(); }, 20s)) << Logs(*rec);
    (*r)->Disconnect();
    disconnected = true;
    ASSERT_TRUE(rec->WaitEnd()) << Logs(*rec);
    // "connected" is never reached, whatever the step.
    EXPECT_EQ(StateTexts(*rec), (std::vector<std::string>{"connecting", "disconnecting", "disconnected"}));
    EXPECT_EQ(s.Logouts, 1) << "the web session outlived the session";
    EXPECT_EQ(during != before, c.Changed) << during;
    EXPECT_EQ(late, 0) << "steps went on after the disconnect";
    // Drops the session, then waits up to 10 s for background tasks, so the teardown is finished
    // before the network is compared.
    r->reset();
    EXPECT_TRUE(base::WaitTasks(rt::Clock::now() + 10s));
    EXPECT_EQ(network(), before);
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; }, 5s))
        << ThreadCount() << " threads now, " << threads << " before";
    // This attempt's lines: the stack's backlog of earlier sessions comes first.
    auto logs = Logs(*rec);
    // Keeps the lines from the last "Password source" marker on, that is, this attempt's own
    // lines.
    logs.erase(0, logs.rfind("[+] Password source: gui"));
    for (const char* never : {"[+] Full-tunnel default route installed", "[+] VPN tunnel active"})
      EXPECT_EQ(logs.find(never), std::string::npos) << never << " after the disconnect:\n" << logs;
  }
}

}  // namespace
}  // namespace dptech::provider
