/*
 * Exercises the DPTech client Manager against a scripted gateway. Script builds the Deps the
 * Manager calls for login, stale and normal logout, IP configuration, keep-alive and waits; each
 * answer comes from a queue or field the test sets, and each call is recorded. A connection has
 * three steps: Connect checks the config and accepts an attempt, Run carries it out, and
 * DisconnectAsync or a cancelled context ends it. RunTask runs that attempt on its own thread and
 * collects the state strings it reports. Tests that reach the tunnel enter a network namespace and
 * start a SyncPeer, which answers the tunnel synchronisation.
 */
#include "dptech/client/manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/udp.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/dptech_udp_peer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace dptech::client {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The gateway's sharing-limit error, which the Manager backs off from without counting it as an
// attempt.
const std::string SharingLimit = "authentication failed: 账号公用数已达到上限";

using SyncPeer = testsupport::DPTechUdpPeer;

// A gateway that answers from a script, and records what was asked of it.
struct Script {
  // Guards the queues and vectors below. The counters are atomic and are read without it.
  std::mutex Mu;
  // For example, {SharingLimit, ""} fails the first login and lets the second succeed.
  std::deque<std::string> LoginErrors;  // one per login; "" is success; empty queue: success
  std::string IPConfigError;
  std::deque<bool> KeepAliveExpired;  // false: fine
  // Returned by every stale-session logout, that is, a logout of a cookie read from the cache
  // file.
  rt::Error StaleLogoutResult;
  std::vector<std::string> StaleCookies;
  std::vector<rt::Duration> Waits;
  std::atomic<int> Logins{0}, Logouts{0}, KeepAlives{0};
  // When false, waits only record their duration and return at once, unless the context is
  // cancelled.
  bool RealWaits = false;
  bool Root = true;
  std::string Cookie = "fresh-cookie";  // what a login gets

  Deps Make() {
    Deps d;
    // Pops one scripted error per call. A success sets the client's cookie to Cookie, which the
    // session cache then holds.
    d.Login = [this](const rt::Context&, DPTechClient& c) {
      ++Logins;
      std::lock_guard lk(Mu);
      std::string e;
      if (!LoginErrors.empty()) {
        e = LoginErrors.front();
        LoginErrors.pop_front();
      }
      if (!e.empty()) return rt::Error(e);
      c.CookieVal = Cookie;
      return rt::Error();
    };
    d.LogoutSession = [this](const rt::Context&, DPTechClient&, const std::string& cookie) {
      std::lock_guard lk(Mu);
      StaleCookies.push_back(cookie);
      return StaleLogoutResult;
    };
    // Fills in one address, a /24 mask and two /16 routes, plus both security associations. The
    // last two numbers of each association are its local and remote ports, as the logged "Inbound
    // SPI: 0x00002002 (Port: Local=4500, Remote=0)" line shows.
    d.GetIPConfig = [this](const rt::Context&, DPTechClient& c) {
      if (!IPConfigError.empty()) return rt::Error(IPConfigError);
      c.AssignedIP = *rt::IP::parse("198.18.100.6");
      c.SubnetMask = {255, 255, 255, 0};
      c.Routes = {{*rt::IP::parse("198.19.0.0"), {255, 255, 0, 0}}, {*rt::IP::parse("198.20.0.0"), {255, 255, 0, 0}}};
      c.OutboundSA = {0x1001, std::vector<uint8_t>(16, 'a'), std::vector<uint8_t>(20, 'b'), 0, 4500};
      c.InboundSA = {0x2002, std::vector<uint8_t>(16, 'c'), std::vector<uint8_t>(20, 'd'), 4500, 0};
      c.HasLegacyConfigParsed = true;
      return rt::Error();
    };
    // Pops one flag per call. A true flag answers ErrSessionExpired, which ends the session.
    d.KeepAlive = [this](const rt::Context&, DPTechClient&) {
      ++KeepAlives;
      std::lock_guard lk(Mu);
      bool expired = !KeepAliveExpired.empty() && KeepAliveExpired.front();
      if (!KeepAliveExpired.empty()) KeepAliveExpired.pop_front();
      return expired ? sslvpn::ErrSessionExpired : rt::Error();
    };
    d.Logout = [this](const rt::Context&, DPTechClient&) {
      ++Logouts;
      return rt::Error();
    };
    // Returns true while the session may go on, and false once its context is cancelled.
    d.Wait = [this](const rt::Context& ctx, rt::Duration dur) {
      {
        std::lock_guard lk(Mu);
        Waits.push_back(dur);
      }
      if (RealWaits) return rt::sleep(ctx, dur);
      return !ctx.done();
    };
    // Short enough that the keep-alive checks reach three calls quickly.
    d.KeepAliveEvery = 10ms;
    d.IsRoot = [this] { return Root; };
    return d;
  }
  std::vector<rt::Duration> WaitsSoFar() {
    std::lock_guard lk(Mu);
    return Waits;
  }
};

// Runs the accepted attempt the way a session does: on a task of its own, reporting states
// as they come. Going out of scope ends the session (a disconnect) and joins the task.
class RunTask {
 public:
  // ctx_ is cancelled by end_. Run gets it together with a background context and reports each
  // state through the callback into states_.
  explicit RunTask(Manager& m) {
    std::tie(ctx_, end_) = rt::Context::background().with_cancel();
    // The task is started in the body, after mu_, states_ and the other fields exist.
    task_ = std::jthread([this, &m] {
      auto err = m.Run(ctx_, rt::Context::background(), [this](const std::string& s) {
        std::lock_guard lk(mu_);
        states_.push_back(s);
      });
      std::lock_guard lk(mu_);
      result_ = err;
      done_ = true;
    });
  }
  // Cancels the context and then joins, so leaving scope always ends the session and waits for Run
  // to return.
  ~RunTask() {
    end_();
    task_.join();
  }
  void End() { end_(); }
  bool WaitDone(std::chrono::milliseconds limit = 5s) {
    return Eventually([&] {
      std::lock_guard lk(mu_);
      return done_;
    }, limit);
  }
  std::vector<std::string> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  rt::Error Result() {
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  rt::Context ctx_ = rt::Context::background();
  std::function<void()> end_;
  std::mutex mu_;
  std::vector<std::string> states_;
  rt::Error result_;
  bool done_ = false;
  std::jthread task_;
};

class ManagerTest : public ::testing::Test {
 protected:
  // A local gateway with ForceLegacy set, in user-space mode unless another mode is given.
  Config Cfg(const std::string& mode = "userspace") {
    Config c;
    c.Hostname = "127.0.0.1";
    c.Port = "443";
    c.Account = "alice";
    c.ForceLegacy = true;
    c.TunMode = mode;
    return c;
  }
  std::string Path() { return dir_.File("profile.ini"); }
  bool WaitState(Manager& m, const std::string& want, std::chrono::milliseconds limit = 5s) {
    return Eventually([&] { return m.State() == want; }, limit);
  }
  // The failure line comes last, after the logout and the clean-up.
  bool WaitFailed(const std::string& msg) {
    return Eventually([&] { return Logged().find("[!] Connection failed: " + msg) != std::string::npos; });
  }
  // Drains new lines into logged_, so each call returns everything logged since SetUp.
  std::string Logged() {
    while (auto l = log_->Lines().try_recv()) logged_ += *l;
    return logged_;
  }

  // The backlog of earlier tests in this process is not this test's, and would fill the queue.
  void SetUp() override {
    while (log_->Lines().try_recv()) {
    }
  }

  testsupport::TempDir dir_{"dpmgr"};
  // Subscribed per test instance, so only lines produced after the fixture is built are read.
  std::unique_ptr<sslvpn::LogSubscription> log_ = sslvpn::SubscribeLogs();
  std::string logged_;
};

TEST_F(ManagerTest, LoginRetryPolicy) {
  TW_ENTER_NETNS(ns);
  SyncPeer peer;
  const std::string plain = "authentication failed: bad password";
  struct Case {
    std::string Name;
    std::deque<std::string> Logins;
    std::string State;
    std::vector<rt::Duration> Waits;  // the login waits, before the keep-alive's
    std::string Error;
  };
  // Sharing-limit waits start at 10 s and double up to a cap of 60 s (10, 20, 40, 60, 60), and
  // they do not count as attempts. Each plain failure waits 20 s, and the third one ends the
  // attempt with its message.
  const Case cases[] = {
      {"sharing limit backs off", {SharingLimit, SharingLimit, SharingLimit, SharingLimit, SharingLimit, ""},
       "connected", {10s, 20s, 40s, 60s, 60s}, ""},
      {"third plain failure ends it", {plain + " 1", plain + " 2", plain + " 3", ""}, "error", {20s, 20s}, plain + " 3"},
      {"second attempt gets in", {plain, ""}, "connected", {20s}, ""},
      {"sharing waits do not count as attempts", {plain, SharingLimit, plain, ""}, "connected", {20s, 10s, 20s}, ""},
  };
  for (const auto& c : cases) {
    Script s;
    s.LoginErrors = c.Logins;
    s.KeepAliveExpired = {};
    Manager m(Path(), s.Make());
    ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui")) << c.Name;
    RunTask run(m);
    ASSERT_TRUE(WaitState(m, c.State)) << c.Name << ": " << m.State() << " " << m.StatusMap()["error"];
    auto waits = s.WaitsSoFar();
    // Cut to the expected length, because the keep-alive loop's waits follow the login waits.
    waits.resize(std::min(waits.size(), c.Waits.size()));
    EXPECT_EQ(waits, c.Waits) << c.Name;
    EXPECT_EQ(m.StatusMap()["error"], c.Error) << c.Name;
    // Checked while the session is still live; the logout from RunTask's disconnect only happens
    // after this iteration.
    EXPECT_EQ(s.Logouts, 0) << c.Name;
  }
  auto text = Logged();
  EXPECT_NE(text.find("[!] Sharing limit reached. Retrying login in 1m0s...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[!] Authentication attempt 2/3 failed (" + plain + " 2). Waiting 20s for server session release...\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[!] Connection failed: " + plain + " 3\n"), std::string::npos) << text;
}

TEST_F(ManagerTest, DisconnectDuringALoginWaitEndsAtOnce) {
  Script s;
  // Waits really sleep, 20 s or 10 s, so only a prompt disconnect can finish within the limit.
  s.RealWaits = true;
  for (const auto& first : {std::string("authentication failed: no"), SharingLimit}) {
    s.LoginErrors = {first};
    Manager m(Path(), s.Make());
    ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
    RunTask run(m);
    ASSERT_TRUE(Eventually([&] { return !s.WaitsSoFar().empty(); })) << first;
    auto start = rt::Clock::now();
    m.DisconnectAsync();
    EXPECT_TRUE(WaitState(m, "disconnected", 2s)) << first << ": " << m.State();
    EXPECT_LT(rt::Clock::now() - start, 2s);
    // The disconnect came during the first wait, so no second login happened. The Script is
    // reused, so its counters are reset for the next case.
    EXPECT_EQ(s.Logins, 1) << first;
    s.Logins = 0;
    s.Waits.clear();
  }
  EXPECT_EQ(s.Logouts, 0);
}

TEST_F(ManagerTest, ConnectedStatusAndDisconnectWithLogout) {
  TW_ENTER_NETNS(ns);
  SyncPeer peer;
  Script s;
  Manager m(Path(), s.Make());
  ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
  RunTask run(m);
  ASSERT_TRUE(WaitState(m, "connected")) << m.StatusMap()["error"];
  auto st = m.StatusMap();
  EXPECT_EQ(st["assigned_ip"], "198.18.100.6");
  EXPECT_EQ(st["assigned_mask"], "255.255.255.0");
  EXPECT_EQ(st["route_count"], "2");
  EXPECT_EQ(st["network_mode"], "userspace");
  // User-space mode creates no TUN device, so no name is reported.
  EXPECT_EQ(st.count("tun_name"), 0u);
  EXPECT_EQ(st["connected_seconds"], "0");
  ASSERT_TRUE(m.CurrentTunnel());

  // The cache holds the session, readable by nobody else, and no key material in the log.
  struct stat sb{};
  ASSERT_EQ(::stat(m.SessionPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto j = nlohmann::json::parse(testsupport::ReadFile(m.SessionPath()));
  EXPECT_EQ(j["cookie_val"], "fresh-cookie");
  EXPECT_EQ(j["base_url"], "https://127.0.0.1:443");
  EXPECT_EQ(j["routes"][0]["Mask"], "//8AAA==");
  EXPECT_EQ(j["outbound_sa"]["AESKey"], "YWFhYWFhYWFhYWFhYWFhYQ==");
  EXPECT_EQ(j["protocol_version"], 1);
  auto text = Logged();
  // The cookie is written to the cache file but never to the log.
  EXPECT_EQ(text.find("fresh-cookie"), std::string::npos);
  EXPECT_NE(text.find("    Inbound SPI:  0x00002002 (Port: Local=4500, Remote=0)\n"), std::string::npos) << text;
  // Keep-alives go on while connected.
  EXPECT_TRUE(Eventually([&] { return s.KeepAlives >= 3; }));

  m.DisconnectAsync();
  // Right after DisconnectAsync returns, the state may not yet have moved on.
  EXPECT_TRUE(m.State() == "disconnecting" || m.State() == "disconnected");
  ASSERT_TRUE(WaitState(m, "disconnected"));
  ASSERT_TRUE(run.WaitDone());
  EXPECT_FALSE(run.Result());
  EXPECT_EQ(run.States(), (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
  EXPECT_EQ(s.Logouts, 1);
  EXPECT_FALSE(Exists(m.SessionPath()));
  EXPECT_FALSE(m.CurrentTunnel());
  EXPECT_EQ(m.StatusMap().count("network_mode"), 0u);
  // A second disconnect leaves the state unchanged.
  m.DisconnectAsync();
  EXPECT_EQ(m.State(), "disconnected");
}

TEST_F(ManagerTest, SessionExpiryEndsTheSession) {
  TW_ENTER_NETNS(ns);
  SyncPeer peer;
  Script s;
  // The first keep-alive succeeds and the second reports expiry.
  s.KeepAliveExpired = {false, true};
  Manager m(Path(), s.Make());
  ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
  RunTask run(m);
  ASSERT_TRUE(WaitState(m, "error")) << m.State();
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(run.Result().message(), "session timed out");
  EXPECT_EQ(m.StatusMap()["error"], "session timed out");
  EXPECT_EQ(m.ErrorCode(), "session_expired");
  EXPECT_FALSE(m.CurrentTunnel());
  // The line comes last, after the clean-up.
  EXPECT_TRUE(Eventually(
      [&] { return Logged().find("[!] Session timed out on the gateway. Please connect again.") != std::string::npos; }));
  EXPECT_FALSE(Exists(m.SessionPath()));
  // No logout is made for a session the gateway already dropped.
  EXPECT_EQ(s.Logouts, 0);
  // No more keep-alives for the dead session.
  int after = s.KeepAlives;
  // About ten keep-alive intervals, long enough for a stray keep-alive to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.KeepAlives, after);
}

TEST_F(ManagerTest, FailuresOfTheConnectSequence) {
  TW_ENTER_NETNS(ns);
  SyncPeer peer;
  {
    // After the tunnel started: logout, cache gone, tunnel closed.
    Script s;
    s.IPConfigError = "HTTP request failed with status 500";
    Manager m(Path(), s.Make());
    ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
    RunTask run(m);
    ASSERT_TRUE(WaitState(m, "error"));
    EXPECT_EQ(m.StatusMap()["error"], "failed to get IP config: HTTP request failed with status 500");
    ASSERT_TRUE(WaitFailed("failed to get IP config: "));
    // One logout, for the web session obtained by the successful login.
    EXPECT_EQ(s.Logouts, 1);
    EXPECT_FALSE(Exists(m.SessionPath()));
    EXPECT_FALSE(m.CurrentTunnel());
  }
  {
    // TUN mode without root stops before any login.
    Script s;
    s.Root = false;
    Manager m(Path(), s.Make());
    ASSERT_FALSE(m.Connect(Cfg("tun"), "pw", "gui"));
    RunTask run(m);
    ASSERT_TRUE(WaitState(m, "error"));
    EXPECT_EQ(m.StatusMap()["error"], "TUN mode requires root on Linux; run with sudo or choose user-space mode");
    // The root check comes before the login.
    EXPECT_EQ(s.Logins, 0);
  }
  {
    // No gateway answers the synchronisation: the web session is logged out again.
    Script s;
    Manager m(Path(), s.Make());
    auto cfg = Cfg();
    // A different loopback address; per the block's comment, no gateway answers the
    // synchronisation there.
    cfg.Hostname = "127.0.0.2";
    ASSERT_FALSE(m.Connect(cfg, "pw", "gui"));
    RunTask run(m);
    ASSERT_TRUE(WaitState(m, "error"));
    EXPECT_EQ(m.StatusMap()["error"].rfind("tunnel initialization failed: ", 0), 0u) << m.StatusMap()["error"];
    ASSERT_TRUE(WaitFailed("tunnel initialization failed: "));
    EXPECT_EQ(s.Logouts, 1);
  }
}

TEST_F(ManagerTest, ImmediateRefusalsAndConfig) {
  Script s;
  Manager m(Path(), s.Make());
  struct Case {
    std::string Host, Port, Account, Password, Want;
  };
  // Whitespace-only host or account counts as empty. Each refusal leaves the Manager disconnected
  // without a login.
  const Case cases[] = {
      {"gw", "443", "alice", "", "password is required (none stored in the INI file or OS keyring)"},
      {" ", "443", "alice", "pw", "hostname, port and account are required"},
      {"gw", "", "alice", "pw", "hostname, port and account are required"},
      {"gw", "443", "  ", "pw", "hostname, port and account are required"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Hostname = c.Host;
    cfg.Port = c.Port;
    cfg.Account = c.Account;
    auto err = m.Connect(cfg, c.Password, "gui");
    ASSERT_TRUE(err) << c.Want;
    EXPECT_EQ(err.message(), c.Want);
    EXPECT_EQ(m.State(), "disconnected");
  }
  EXPECT_EQ(s.Logins, 0);
  // Run with no accepted Connect fails at once.
  EXPECT_EQ(m.Run(rt::Context::background(), rt::Context::background()).message(),
            "manager: no connection attempt to run");

  // An update that gives nothing is refused.
  EXPECT_FALSE(m.UpdateConfig({}));
  ConfigUpdate u;
  u.Hostname = " 192.0.2.1 ";
  u.Port = "443";
  u.Account = "ops";
  u.ForceLegacy = true;
  // Stored trimmed and lowercased as "userspace", and written to the INI file at Path().
  u.TunMode = "Userspace ";
  auto cfg = m.UpdateConfig(u);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Hostname, "192.0.2.1");
  EXPECT_EQ(cfg->TunMode, "userspace");
  EXPECT_NE(testsupport::ReadFile(Path()).find("Hostname=192.0.2.1\n"), std::string::npos);
  // Only what is given changes.
  ConfigUpdate v;
  // A partial update: fields not given keep their earlier values.
  v.FullTunnel = true;
  auto next = m.UpdateConfig(v);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Account, "ops");
  EXPECT_TRUE(next->FullTunnel);
  EXPECT_EQ(m.CurrentConfig().FullTunnel, true);
}

TEST_F(ManagerTest, StaleSessionFromTheCacheFile) {
  TW_ENTER_NETNS(ns);
  SyncPeer peer;
  struct Case {
    std::string Name;
    std::string Cache;      // file content before the connect
    std::string Cookie;     // what is logged out; empty: no stale logout
    rt::Error Result;       // the stale logout's answer
    std::string Log;
  };
  const Case cases[] = {
      {"json cache", R"({"base_url":"https://127.0.0.1:443","cookie_val":"old-1"})", "old-1", {},
       "[+] Stale session logged out successfully."},
      {"bare cookie", "  old-2\n", "old-2", sslvpn::ErrSessionExpired,
       "[+] Stale session already invalid on the gateway; clearing cached session."},
      {"garbage", "\x01\xff{[garbage", "\x01\xff{[garbage", rt::Error("logout failed with status 500"),
       "[!] Stale session logout failed: logout failed with status 500 (will retry on next connect)\n"},
      {"json without cookie", R"({"cookie_val":""})", "", {}, ""},
      {"json of another shape", "[1,2]", "", {}, ""},
  };
  for (const auto& c : cases) {
    Script s;
    s.StaleLogoutResult = c.Result;
    Manager m(Path(), s.Make());
    // Written with mode 0644, so the check below shows the Manager rewrites the file as 0600.
    testsupport::WriteFile(m.SessionPath(), c.Cache, 0644);
    ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
    RunTask run(m);
    ASSERT_TRUE(WaitState(m, "connected")) << c.Name << ": " << m.StatusMap()["error"];
    std::vector<std::string> want;
    // Cases with no usable cookie expect no stale logout at all.
    if (!c.Cookie.empty()) want.push_back(c.Cookie);
    EXPECT_EQ(s.StaleCookies, want) << c.Name;
    if (!c.Log.empty()) {
      EXPECT_NE(Logged().find(c.Log), std::string::npos) << c.Name;
    }
    // Whatever was there, the file now holds this session, and for this user only.
    auto j = nlohmann::json::parse(testsupport::ReadFile(m.SessionPath()), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.Name;
    EXPECT_EQ(j["cookie_val"], "fresh-cookie") << c.Name;
    struct stat sb{};
    ASSERT_EQ(::stat(m.SessionPath().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << c.Name;
    // Stale cookies never appear in the log, whatever the logout's outcome.
    EXPECT_EQ(Logged().find("old-"), std::string::npos) << c.Name;
  }
}

// A gateway's cookie is bytes, not text: the session runs, the disconnect logs it out, and a
// session that a run left behind is logged out by the next one with the same bytes.
TEST_F(ManagerTest, CookieThatIsNotUtf8) {
  TW_ENTER_NETNS(ns);
  SyncPeer peer;
  // Bytes that are not valid UTF-8, so the cache cannot store the cookie as JSON text.
  const std::string cookie = "S\xc3\x28\xff\xfe-1";
  Script s;
  s.Cookie = cookie;
  std::string left;
  {
    Manager m(Path(), s.Make());
    ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
    RunTask run(m);
    ASSERT_TRUE(WaitState(m, "connected")) << m.StatusMap()["error"];
    left = testsupport::ReadFile(m.SessionPath());
    // Stored as the bare cookie bytes plus a newline, not as JSON.
    EXPECT_EQ(left, cookie + "\n");
    struct stat sb{};
    ASSERT_EQ(::stat(m.SessionPath().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    m.DisconnectAsync();
    ASSERT_TRUE(WaitState(m, "disconnected"));
    ASSERT_TRUE(run.WaitDone());
    EXPECT_FALSE(run.Result());
    EXPECT_EQ(s.Logouts, 1);
    EXPECT_FALSE(Exists(m.SessionPath()));
  }
  Script next;
  Manager m(Path(), next.Make());
  // Plants the earlier run's leftover file, so the new connect must log out exactly those bytes.
  testsupport::WriteFile(m.SessionPath(), left, 0600);
  ASSERT_FALSE(m.Connect(Cfg(), "pw", "gui"));
  RunTask run(m);
  ASSERT_TRUE(WaitState(m, "connected")) << m.StatusMap()["error"];
  EXPECT_EQ(next.StaleCookies, std::vector<std::string>{cookie});
}

}  // namespace
}  // namespace dptech::client
