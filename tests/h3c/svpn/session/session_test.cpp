/*
 * Drives the session supervisor `Run`, plus its helpers `MergeParams`, `ParamsEqual`, `EqualIPs`
 * and `SleepCtx`, against scripted fakes. A `Harness` queues dial, login and apply outcomes and
 * records each call as an ordered event line. Each successful dial hands out a `FakeTunnel` that
 * the test steers through a shared `TunnelState`: it pushes frames, injects read errors and
 * inspects writes, pings and deadlines. `FakeDevice` stands in for the packet device. `Session`
 * runs `Run` on its own thread with a cancellable context, so a test can wait for the pump, cause
 * drops, then cancel and compare the event and log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "h3c/svpn/session/session.hpp"
#include "pkg/rt/chan.hpp"
#include "pkg/rt/text.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using h3c::svpn::frame::Frame;
using h3c::svpn::session::Dialed;
using h3c::svpn::session::Params;
using h3c::svpn::session::Teardown;
using Lines = std::vector<std::string>;

// Dereferences the parse result unchecked, so it is only given fixed literal text.
rt::IP Ip(const char* s) { return *rt::IP::parse(s); }

// The baseline parameters the tests compare against; the `apply` event strings expected below are
// built from its address and first DNS server.
Params MakeParams(const char* addr = "10.8.0.6") {
  Params p;
  p.IP = Ip(addr);
  p.PrefixLen = 24;
  p.Gateway = Ip("10.8.0.1");
  p.Routes = {"10.0.0.0/8"};
  p.DNS = {Ip("10.1.1.1")};
  return p;
}

Frame FrameOf(uint8_t type, uint8_t sub, std::string_view payload) {
  Frame f;
  // The length field is the payload size narrowed to 16 bits; the payloads used here are a few
  // bytes long.
  f.Header = {type, sub, static_cast<uint16_t>(payload.size())};
  f.Payload.assign(payload.begin(), payload.end());
  return f;
}

// What a scripted tunnel does, shared between the fake and the test that steers it.
struct TunnelState {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<Frame> Incoming;
  rt::Error Drop;  // once set and the incoming frames are used up, reads fail with it
  bool Closed = false;
  // True only while `ReadFrames` is blocked waiting; `WaitRunning` polls it to learn that the pump
  // has reached this tunnel.
  bool Reading = false;
  std::vector<Frame> Written;
  int Pings = 0;
  // Only deadlines that were set are recorded, so clearing one leaves no trace here.
  std::vector<rt::TimePoint> Deadlines;

  void Push(Frame f) {
    std::lock_guard lk(Mu);
    Incoming.push_back(std::move(f));
    // Wakes a `ReadFrames` call blocked on `Cv` so it can hand out the new frame.
    Cv.notify_all();
  }
  void Fail(rt::Error err) {
    std::lock_guard lk(Mu);
    Drop = std::move(err);
    Cv.notify_all();
  }
  // Runs `f` under `Mu`, so the test reads fields consistently with the fake's own locked updates.
  template <class F>
  auto Locked(F f) {
    std::lock_guard lk(Mu);
    return f();
  }
};

class FakeTunnel : public h3c::svpn::tunnel::Tunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<TunnelState> s) : s_(std::move(s)) {}
  // Hands out at most one frame per call and ignores the size limit. Queued frames always go
  // first, then the injected `Drop`, then `ErrClosed`. So a `Fail` that follows `Push` still
  // delivers the pushed frames before the error.
  rt::Error ReadFrames(std::vector<device::FrameView>& out, size_t) override {
    out.clear();
    std::unique_lock lk(s_->Mu);
    s_->Reading = true;
    s_->Cv.wait(lk, [&] { return s_->Closed || !s_->Incoming.empty() || s_->Drop; });
    s_->Reading = false;
    if (!s_->Incoming.empty()) {
      last_ = std::move(s_->Incoming.front());
      s_->Incoming.pop_front();
      // Frames of the packet type become packet views and every other type a control view; for
      // example `FrameOf(4, 0, "")` reaches the pump as control.
      const auto kind = last_.Header.Type == h3c::svpn::frame::TypePacket ? device::FrameKind::Packet : device::FrameKind::Control;
      out.push_back({kind, last_.Header.Type, last_.Header.Subtype, last_.Payload});
      return {};
    }
    if (s_->Drop) return s_->Drop;
    return rt::ErrClosed;
  }
  // One frame per packet; the first failed frame write ends the loop and is returned.
  rt::Result<> WritePackets(std::span<const device::Packet> pkts) override {
    for (const auto& p : pkts)
      if (auto w = WriteFrame(h3c::svpn::frame::TypePacket, h3c::svpn::frame::SubtypePacket, p); !w) return w;
    return {};
  }
  rt::Result<> WriteFrame(uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) override {
    std::lock_guard lk(s_->Mu);
    // Once `Close` has run, writes fail and nothing more is recorded in `Written`.
    if (s_->Closed) return rt::fail(rt::ErrClosed);
    Frame f;
    f.Header = {type, subtype, static_cast<uint16_t>(payload.size())};
    f.Payload.assign(payload.begin(), payload.end());
    s_->Written.push_back(std::move(f));
    return {};
  }
  rt::Result<> Ping() override {
    std::lock_guard lk(s_->Mu);
    s_->Pings++;
    return {};
  }
  // A zero or negative interval returns no error at once; otherwise it pings after every interval
  // until the context ends and returns the context's error.
  rt::Error KeepAliveLoop(const rt::Context& ctx, rt::Duration interval) override {
    if (interval <= rt::Duration::zero()) return {};
    while (!ctx.wait_for(interval)) (void)Ping();
    return ctx.err();
  }
  void SetDeadline(std::optional<rt::TimePoint> t) override {
    std::lock_guard lk(s_->Mu);
    if (t) s_->Deadlines.push_back(*t);
  }
  // Also wakes a blocked reader, which returns `ErrClosed` once any queued frames are used up.
  void Close() override {
    std::lock_guard lk(s_->Mu);
    s_->Closed = true;
    s_->Cv.notify_all();
  }

 private:
  std::shared_ptr<TunnelState> s_;
  Frame last_;  // what the last read handed out
};

// The packet device: packets the test hands in are read by the pump; what the pump writes
// is kept.
class FakeDevice : public device::PacketDevice {
 public:
  // Delivers one packet per call from `ToPump`; when `recv` yields nothing, it reports the
  // context's error if the context is done, else `ErrEOF`.
  rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out, size_t) override {
    auto p = ToPump.recv(ctx);
    if (!p) return rt::fail(ctx.done() ? ctx.err() : rt::ErrEOF);
    out.push_back(std::move(*p));
    return 1;
  }
  // Records every packet and reports all of them as written.
  rt::Result<size_t> WritePackets(std::span<device::Packet> pkts) override {
    std::lock_guard lk(Mu);
    FromPump.insert(FromPump.end(), pkts.begin(), pkts.end());
    return pkts.size();
  }
  rt::Error Close() override {
    // Closing the channel lets a `ReadPackets` blocked in `recv` return.
    ToPump.close();
    return {};
  }
  rt::Chan<std::vector<uint8_t>> ToPump{16};
  std::mutex Mu;
  std::vector<std::vector<uint8_t>> FromPump;
};

// Scripted dials, logins and applies, all recorded as events in the order they happen.
struct Harness {
  // With `Err` set the dial fails with it; otherwise it succeeds with `Params` and a tunnel over
  // `Tunnel`.
  struct DialOutcome {
    rt::Error Err;
    h3c::svpn::session::Params Params;
    std::shared_ptr<TunnelState> Tunnel;
  };

  std::mutex Mu;
  Lines Events;
  Lines Logs;
  // Consumed front first; once empty, every further dial fails with "tunnel: dial refused".
  std::deque<DialOutcome> Dials;
  // Consumed the same way; once empty, login fails with "control: login refused".
  std::deque<rt::Result<std::string>> Logins;
  // An empty error means success; tests replace it to make chosen parameter sets fail.
  std::function<rt::Error(const Params&)> ApplyFails = [](const Params&) { return rt::Error(); };
  std::vector<std::shared_ptr<TunnelState>> Opened;
  FakeDevice Device;
  std::shared_ptr<device::Counters> Counters = std::make_shared<device::Counters>();
  int Teardowns = 0;

  void Event(std::string e) {
    std::lock_guard lk(Mu);
    Events.push_back(std::move(e));
  }

  // A dial that succeeds with a fresh tunnel; the test gets its state to steer it.
  std::shared_ptr<TunnelState> TunnelWith(Params p) {
    auto st = std::make_shared<TunnelState>();
    Dials.push_back({{}, std::move(p), st});
    return st;
  }
  // The failed outcome carries no tunnel, so nothing is added to `Opened` for it.
  void DialFails(const char* why) { Dials.push_back({rt::Error(why), {}, nullptr}); }

  // Without `with_login`, `Login` stays unset, so the supervisor has no way to fetch a new cookie.
  h3c::svpn::session::Deps GetDeps(bool with_login = true) {
    h3c::svpn::session::Deps d;
    d.Device = &Device;
    d.Counters = Counters;
    d.Dial = [this](const rt::Context&, const std::string& cookie) -> rt::Result<Dialed> {
      std::lock_guard lk(Mu);
      // The event is recorded before the outcome is taken, so failed dials appear in `Events` too.
      Events.push_back("dial " + cookie);
      if (Dials.empty()) return rt::fail(rt::Error("tunnel: dial refused"));
      auto o = std::move(Dials.front());
      Dials.pop_front();
      if (o.Err) return rt::fail(o.Err);
      Opened.push_back(o.Tunnel);
      return Dialed{std::make_unique<FakeTunnel>(o.Tunnel), o.Params};
    };
    if (with_login) {
      d.Login = [this](const rt::Context&) -> rt::Result<std::string> {
        std::lock_guard lk(Mu);
        Events.push_back("login");
        if (Logins.empty()) return rt::fail(rt::Error("control: login refused"));
        auto r = std::move(Logins.front());
        Logins.pop_front();
        return r;
      };
    }
    d.Apply = [this](const rt::Context&, const Params& p) -> rt::Result<Teardown> {
      // Holds "-" when the parameters carry no address.
      std::string what = p.IP ? p.IP->text() : "-";
      // Only the first DNS server goes into the event, e.g. "apply <addr> dns=<first dns>".
      Event("apply " + what + " dns=" + (p.DNS.empty() ? "" : p.DNS.front().text()));
      // A failed apply is still recorded as an event but returns no `Teardown`, so no teardown
      // event can follow it.
      if (auto err = ApplyFails(p)) return rt::fail(err);
      // The teardown captures the address from apply time, so the events show which configuration
      // it removed.
      return Teardown([this, what] {
        Event("teardown " + what);
        std::lock_guard lk(Mu);
        Teardowns++;
      });
    };
    return d;
  }

  rt::Logf GetLogf() {
    return [this](const std::string& l) {
      std::lock_guard lk(Mu);
      Logs.push_back(l);
    };
  }

  Lines EventsNow() {
    std::lock_guard lk(Mu);
    return Events;
  }
  Lines LogsNow() {
    std::lock_guard lk(Mu);
    return Logs;
  }
  bool Logged(const std::string& l) {
    auto ls = LogsNow();
    return std::find(ls.begin(), ls.end(), l) != ls.end();
  }
  size_t OpenedCount() {
    std::lock_guard lk(Mu);
    return Opened.size();
  }
  // The n-th opened tunnel (0-based) once the pump is reading from it.
  std::shared_ptr<TunnelState> WaitRunning(size_t n) {
    std::shared_ptr<TunnelState> st;
    // Polls until the n-th successful dial exists and its fake is blocked in a read.
    testsupport::Eventually([&] {
      std::lock_guard lk(Mu);
      if (Opened.size() <= n) return false;
      st = Opened[n];
      return st->Locked([&] { return st->Reading; });
    });
    return st;
  }
};

// Runs the supervisor in its own task so the test can steer the fakes meanwhile.
struct Session {
  Session(Harness& h, std::string cookie, rt::Duration delay, int attempts, bool with_login = true)
      : Cc(rt::Context::background().with_cancel()), Deps(h.GetDeps(with_login)) {
    Task = std::jthread([this, &h, cookie, delay, attempts] {
      Result = h3c::svpn::session::Run(Cc.first, cookie, delay, attempts, h.GetLogf(), Deps);
      Done = true;
    });
  }
  // Cancelling first lets `Run` return, so the `jthread` join during destruction does not wait on
  // a live session.
  ~Session() { Cancel(); }
  void Cancel() { Cc.second(); }
  bool Wait(std::chrono::milliseconds limit = 5s) {
    // Joins only when `Done` was seen in time; on a timeout the thread is left to the destructor.
    bool ok = testsupport::Eventually([&] { return Done.load(); }, limit);
    if (ok && Task.joinable()) Task.join();
    return ok;
  }

  std::pair<rt::Context, std::function<void()>> Cc;
  h3c::svpn::session::Deps Deps;
  rt::Result<> Result;
  // Set after `Result` is written, so once it reads true the result is complete.
  std::atomic<bool> Done{false};
  // Declared last, so it is destroyed and joined first, before `Result`, `Deps` and `Cc` go away.
  std::jthread Task;
};

TEST(SessionSupervisor, ReconnectsAfterDropsAndRestartsTheAttemptCount) {
  // Dials are queued as: success, two failures, success, one failure, success. With a limit of 3,
  // the first reconnect succeeds on attempt 3. Because the count restarts at 1 after each drop,
  // the second reconnect succeeds on attempt 2 and the limit is never hit.
  Harness h;
  auto t1 = h.TunnelWith(MakeParams());
  h.DialFails("tunnel: dial 198.18.0.1:443: connection refused");
  h.DialFails("tunnel: dial 198.18.0.1:443: connection refused");
  auto t2 = h.TunnelWith(MakeParams());
  h.DialFails("tunnel: dial 198.18.0.1:443: connection refused");
  auto t3 = h.TunnelWith(MakeParams());
  Session s(h, "c0", 10ms, 3, /*with_login=*/false);

  ASSERT_TRUE(h.WaitRunning(0));
  // Packets flow both ways on the first tunnel.
  t1->Push(FrameOf(1, 0, "packet-in"));
  ASSERT_TRUE(h.Device.ToPump.send({'o', 'u', 't'}));
  ASSERT_TRUE(testsupport::Eventually([&] { return t1->Locked([&] { return t1->Written.size() == 1; }); }));
  // The `lock_guard` temporary lives to the end of the full expression, so the comma operator
  // reads `FromPump` under the device mutex.
  ASSERT_TRUE(testsupport::Eventually([&] { return std::lock_guard(h.Device.Mu), h.Device.FromPump.size() == 1; }));
  t1->Fail(rt::Error("read: connection reset by peer"));

  // Two failures, then success on attempt 3; the next drop starts counting at 1 again, so
  // one more failure with a limit of 3 is no problem.
  ASSERT_TRUE(h.WaitRunning(1));
  EXPECT_TRUE(t1->Locked([&] { return t1->Closed; }));
  // Control frame type 4 ends the pump with "server closed the connection" and starts a reconnect.
  t2->Push(FrameOf(4, 0, ""));  // the gateway's close frame is a drop like any other
  ASSERT_TRUE(h.WaitRunning(2));
  s.Cancel();
  ASSERT_TRUE(s.Wait());

  ASSERT_TRUE(s.Result) << s.Result.error().message();
  // One packet each way: "packet-in" is 9 bytes received, "out" is 1 packet sent.
  EXPECT_EQ(h.Counters->Snapshot().RxPackets, 1u);
  EXPECT_EQ(h.Counters->Snapshot().TxPackets, 1u);
  EXPECT_EQ(h.Counters->Snapshot().RxBytes, 9u);
  // A single apply: every reconnect returned equal parameters, so nothing was re-applied and only
  // the final teardown after cancel ran.
  EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "apply 10.8.0.6 dns=10.1.1.1", "dial c0", "dial c0", "dial c0", "dial c0",
                                  "dial c0", "teardown 10.8.0.6"}));
  Lines logs = h.LogsNow();
  auto has = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) != logs.end(); };
  EXPECT_TRUE(has("session: tunnel dropped (read: connection reset by peer); reconnecting"));
  EXPECT_TRUE(has("session: attempt 1: re-handshake failed: tunnel: dial 198.18.0.1:443: connection refused"));
  EXPECT_TRUE(has("session: attempt 2: re-handshake failed: tunnel: dial 198.18.0.1:443: connection refused"));
  EXPECT_TRUE(has("session: reconnected on attempt 3"));
  EXPECT_TRUE(has("pump: server closed the connection"));
  EXPECT_TRUE(has("session: reconnected on attempt 2"));
  EXPECT_TRUE(t3->Locked([&] { return t3->Closed; }));
}

TEST(SessionSupervisor, LogsInAgainWhenTheCookieIsRefused) {
  // First dial refused, login gives c1, dial c1 works. After the drop, attempt 1 dials c1
  // (refused), logs in for c2 and dials c2, which times out. Attempt 2 dials c2 again and
  // succeeds.
  Harness h;
  h.DialFails("tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\"");
  h.Logins.push_back(std::string("c1"));
  auto t1 = h.TunnelWith(MakeParams());
  h.DialFails("tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\"");
  h.Logins.push_back(std::string("c2"));
  h.DialFails("tunnel: dial 198.18.0.1:443: i/o timeout");
  h.TunnelWith(MakeParams());
  // A 5 ms delay and a limit of 3 with login enabled.
  Session s(h, "c0", 5ms, 3);

  ASSERT_TRUE(h.WaitRunning(0));
  t1->Fail(rt::Error("frame: read header: EOF"));
  ASSERT_TRUE(h.WaitRunning(1));
  s.Cancel();
  ASSERT_TRUE(s.Wait());
  EXPECT_TRUE(s.Result);
  // The cookie from a successful login stays current even though the dial after it failed.
  EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "login", "dial c1", "apply 10.8.0.6 dns=10.1.1.1", "dial c1", "login",
                                  "dial c2", "dial c2", "teardown 10.8.0.6"}));
  EXPECT_TRUE(h.Logged("session: initial handshake failed (tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\"); re-login"));
  EXPECT_TRUE(h.Logged("session: attempt 1: re-handshake failed: tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\""));
  EXPECT_TRUE(h.Logged("session: attempt 1: handshake after re-login failed: tunnel: dial 198.18.0.1:443: i/o timeout"));
  EXPECT_TRUE(h.Logged("session: reconnected on attempt 2"));
}

TEST(SessionSupervisor, GivesUpAfterTheAttemptLimit) {
  Harness h;
  // No further dials or logins are queued, so each attempt fails both its re-handshake and its
  // re-login.
  auto t1 = h.TunnelWith(MakeParams());
  Session s(h, "c0", 30ms, 3);
  ASSERT_TRUE(h.WaitRunning(0));
  auto t0 = std::chrono::steady_clock::now();
  t1->Fail(rt::Error("read: connection reset by peer"));
  ASSERT_TRUE(s.Wait());
  // Every attempt waits the full delay first, the first one included.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  ASSERT_FALSE(s.Result);
  EXPECT_EQ(s.Result.error().message(), "session: reconnect failed after 3 attempts");
  Lines ev = h.EventsNow();
  // One initial dial plus one per attempt gives 4; logins happen only on attempts, giving 3.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "dial c0"), 4);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "login"), 3);
  EXPECT_EQ(ev.back(), "teardown 10.8.0.6");
  for (int a = 1; a <= 3; ++a) {
    EXPECT_TRUE(h.Logged(fmt::format("session: attempt {}: re-handshake failed: tunnel: dial refused", a)));
    EXPECT_TRUE(h.Logged(fmt::format("session: attempt {}: re-login failed: control: login refused", a)));
  }
  // Limits below 1 mean 6.
  Harness h6;
  auto only = h6.TunnelWith(MakeParams());
  // An attempt limit of 0 with no login: each attempt is a single refused dial until 6 have
  // failed.
  Session s6(h6, "c0", 1ms, 0, false);
  ASSERT_TRUE(h6.WaitRunning(0));
  only->Fail(rt::Error("gone"));
  ASSERT_TRUE(s6.Wait());
  ASSERT_FALSE(s6.Result);
  EXPECT_EQ(s6.Result.error().message(), "session: reconnect failed after 6 attempts");
}

TEST(SessionSupervisor, FirstTunnelAndFirstApplyFailures) {
  {  // No Login: the dial error as it is.
    Harness h;
    h.DialFails("tunnel: dial 198.18.0.1:443: connection refused");
    Session s(h, "c0", 1ms, 3, false);
    ASSERT_TRUE(s.Wait());
    ASSERT_FALSE(s.Result);
    EXPECT_EQ(s.Result.error().message(), "tunnel: dial 198.18.0.1:443: connection refused");
    EXPECT_EQ(h.EventsNow(), Lines{"dial c0"});
  }
  {  // Login fails: still the first dial's error.
    Harness h;
    h.DialFails("first");
    Session s(h, "c0", 1ms, 3);
    ASSERT_TRUE(s.Wait());
    ASSERT_FALSE(s.Result);
    EXPECT_EQ(s.Result.error().message(), "first");
    EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "login"}));
    EXPECT_TRUE(h.Logged("session: initial handshake failed (first); re-login"));
  }
  {  // Login works, the dial after it fails: that (last) error.
    Harness h;
    h.DialFails("first");
    h.Logins.push_back(std::string("c1"));
    h.DialFails("second");
    Session s(h, "c0", 1ms, 3);
    ASSERT_TRUE(s.Wait());
    ASSERT_FALSE(s.Result);
    EXPECT_EQ(s.Result.error().message(), "second");
  }
  {  // The first apply fails: the tunnel is closed and no teardown runs.
    Harness h;
    auto t1 = h.TunnelWith(MakeParams());
    h.ApplyFails = [](const Params&) { return rt::Error("ip addr add 10.8.0.6/24 dev inode0: exit status 2: boom"); };
    Session s(h, "c0", 1ms, 3);
    ASSERT_TRUE(s.Wait());
    ASSERT_FALSE(s.Result);
    EXPECT_EQ(s.Result.error().message(), "ip addr add 10.8.0.6/24 dev inode0: exit status 2: boom");
    // `Wait` has joined the session thread, so these fields are read without the tunnel mutex.
    EXPECT_TRUE(t1->Closed);
    EXPECT_EQ(h.Teardowns, 0);
  }
}

TEST(SessionSupervisor, CancelDuringTheWaitReturnsAtOnceAndTearsDown) {
  Harness h;
  auto t1 = h.TunnelWith(MakeParams());
  // A 30 s delay keeps the supervisor waiting before its first attempt, which is where the cancel
  // lands.
  Session s(h, "c0", 30s, 3);
  ASSERT_TRUE(h.WaitRunning(0));
  t1->Fail(rt::Error("read: connection reset by peer"));
  ASSERT_TRUE(testsupport::Eventually([&] { return h.Logged("session: tunnel dropped (read: connection reset by peer); reconnecting"); }));
  auto t0 = std::chrono::steady_clock::now();
  s.Cancel();
  ASSERT_TRUE(s.Wait(2s));
  // Cancel cuts the wait short instead of sitting out the 30 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(s.Result);
  // No second dial happened, and the installed configuration was still torn down before `Run`
  // returned.
  EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "apply 10.8.0.6 dns=10.1.1.1", "teardown 10.8.0.6"}));
}

TEST(SessionSupervisor, ReappliesOnlyWhenParametersChange) {
  Harness h;
  // Queued in order: baseline; the same settings with both restrict flags set and the address in
  // its mapped form; then a different address. Only the last counts as changed.
  auto t1 = h.TunnelWith(MakeParams());
  Params restricted = MakeParams();
  restricted.Restrict = true;
  restricted.IPv6Restrict = true;
  restricted.IP = Ip("::ffff:10.8.0.6");  // the same address in its mapped form
  auto t2 = h.TunnelWith(restricted);
  auto t3 = h.TunnelWith(MakeParams("10.8.0.7"));
  Session s(h, "c0", 1ms, 3);

  ASSERT_TRUE(h.WaitRunning(0));
  t1->Fail(rt::Error("drop 1"));
  ASSERT_TRUE(h.WaitRunning(1));
  t2->Fail(rt::Error("drop 2"));
  ASSERT_TRUE(h.WaitRunning(2));
  s.Cancel();
  ASSERT_TRUE(s.Wait());
  EXPECT_TRUE(s.Result);
  // The old configuration goes before the new one comes; the Restrict-only change did nothing.
  EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "apply 10.8.0.6 dns=10.1.1.1", "dial c0", "dial c0", "teardown 10.8.0.6",
                                  "apply 10.8.0.7 dns=10.1.1.1", "teardown 10.8.0.7"}));
  Lines logs = h.LogsNow();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "session: network parameters changed; re-applying routes"), 1);
}

// Only the second address's apply fails, so the reconnect dials and tears down the old
// configuration, then the failed apply ends `Run`.
TEST(SessionSupervisor, FailedApplyAfterReconnectEndsTheSession) {
  Harness h;
  auto t1 = h.TunnelWith(MakeParams());
  auto t2 = h.TunnelWith(MakeParams("10.8.0.7"));
  h.ApplyFails = [](const Params& p) { return p.IP == Ip("10.8.0.7") ? rt::Error("boom") : rt::Error(); };
  Session s(h, "c0", 1ms, 3);
  ASSERT_TRUE(h.WaitRunning(0));
  t1->Fail(rt::Error("drop"));
  ASSERT_TRUE(s.Wait());
  ASSERT_FALSE(s.Result);
  EXPECT_EQ(s.Result.error().message(), "boom");
  // The tunnel whose configuration failed to apply is closed rather than kept.
  EXPECT_TRUE(t2->Locked([&] { return t2->Closed; }));
  // The old teardown ran once, before the failed apply, and not again at the end.
  EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "apply 10.8.0.6 dns=10.1.1.1", "dial c0", "teardown 10.8.0.6",
                                  "apply 10.8.0.7 dns=10.1.1.1"}));
}

TEST(SessionSupervisor, MidSessionNetworkUpdates) {
  Harness h;
  auto t1 = h.TunnelWith(MakeParams());
  Session s(h, "c0", 1ms, 3);
  ASSERT_TRUE(h.WaitRunning(0));

  // Only DNS: address and routes stay, DNS is replaced.
  t1->Push(FrameOf(3, 2, "DNS: 10.1.1.9\r\n"));
  ASSERT_TRUE(testsupport::Eventually([&] { return h.Logged("session: applied mid-session network update (routes=[10.0.0.0/8] dns=[10.1.1.9])"); }));
  // An update that changes nothing, and control frames of other kinds, pass silently.
  t1->Push(FrameOf(3, 2, "DNS: 10.1.1.9\r\nRESTRICT: 1\r\n"));
  t1->Push(FrameOf(3, 1, "whatever"));
  t1->Push(FrameOf(9, 9, ""));
  // An update whose apply fails has taken the old configuration down: a tunnel with nothing
  // installed carries nothing, so the failure is reported and a new tunnel installs its own.
  h.ApplyFails = [](const Params& p) { return p.Routes == Lines{"172.16.0.0/12"} ? rt::Error("no way") : rt::Error(); };
  // Queued now so the reconnect after the failed update has a tunnel to get.
  auto t2 = h.TunnelWith(MakeParams());
  t1->Push(FrameOf(3, 2, "ROUTES: 172.16.0.0/12"));
  ASSERT_TRUE(testsupport::Eventually([&] { return h.Logged("session: apply network update: no way; reconnecting"); }));
  ASSERT_TRUE(h.WaitRunning(1));
  EXPECT_TRUE(t1->Locked([&] { return t1->Closed; }));
  s.Cancel();
  ASSERT_TRUE(s.Wait());
  EXPECT_TRUE(s.Result);
  // The failed update shows as "teardown" then an apply with no matching teardown. The new tunnel
  // then applies its own parameters, which again carry the baseline DNS.
  EXPECT_EQ(h.EventsNow(), (Lines{"dial c0", "apply 10.8.0.6 dns=10.1.1.1", "teardown 10.8.0.6", "apply 10.8.0.6 dns=10.1.1.9",
                                  "teardown 10.8.0.6", "apply 10.8.0.6 dns=10.1.1.9", "dial c0",
                                  "apply 10.8.0.6 dns=10.1.1.1", "teardown 10.8.0.6"}));
  // Control frames of unknown kinds must not produce an "ignoring frame" log line.
  for (auto& l : h.LogsNow()) EXPECT_EQ(l.find("ignoring frame"), std::string::npos) << l;
}

TEST(SessionSupervisor, KeepAliveAndDeadlines) {
  Harness h;
  Params p = MakeParams();
  // A 30 ms interval, so several pings and deadline refreshes happen within the wait below.
  p.KeepAlive = 30ms;
  auto t1 = h.TunnelWith(p);
  Session s(h, "c0", 1ms, 3);
  ASSERT_TRUE(h.WaitRunning(0));
  ASSERT_TRUE(testsupport::Eventually([&] { return t1->Locked([&] { return t1->Pings >= 3 && t1->Deadlines.size() >= 3; }); }));
  auto last = t1->Locked([&] { return t1->Deadlines.back(); });
  // Each refresh puts the deadline three intervals ahead.
  EXPECT_GT(last, rt::Clock::now() + 30ms);
  EXPECT_LE(last, rt::Clock::now() + 90ms);
  s.Cancel();
  ASSERT_TRUE(s.Wait());
  // The run's tasks are gone with it: nothing pings a closed tunnel.
  int pings = t1->Locked([&] { return t1->Pings; });
  // A pause of more than three intervals, in which any leftover keep-alive task would have pinged.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t1->Locked([&] { return t1->Pings; }), pings);
}

TEST(SessionParams, MergeAndCompare) {
  Params base = MakeParams();
  base.Restrict = true;
  base.KeepAlive = 30s;
  // Holds only DNS, an IPv6 address and `IPv6Restrict`; every other field is left unset.
  Params update;
  update.DNS = {Ip("10.1.1.9")};
  update.IPv6Address = "2001:db8::6";
  update.IPv6Restrict = true;
  auto m = h3c::svpn::session::MergeParams(base, update);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IP, base.IP);
  EXPECT_EQ(m->PrefixLen, 24);
  EXPECT_EQ(m->Routes, base.Routes);
  // The update's DNS list replaces the base list instead of being appended to it.
  EXPECT_EQ(m->DNS, std::vector<rt::IP>{Ip("10.1.1.9")});
  EXPECT_EQ(m->IPv6Address, "2001:db8::6");
  EXPECT_EQ(m->KeepAlive, 30s);
  // Both restrict flags come from the base: `Restrict` stays true and the update's `IPv6Restrict`
  // is dropped.
  EXPECT_TRUE(m->Restrict);
  EXPECT_FALSE(m->IPv6Restrict);
  // Two absent inputs merge to nothing; with one side absent, the other is returned.
  EXPECT_FALSE(h3c::svpn::session::MergeParams(std::nullopt, std::nullopt));
  EXPECT_EQ(h3c::svpn::session::MergeParams(std::nullopt, update)->IPv6Address, "2001:db8::6");
  EXPECT_EQ(h3c::svpn::session::MergeParams(base, std::nullopt)->IP, base.IP);

  struct Case {
    const char* What;
    std::function<void(Params&)> Change;
    bool Equal;
  } cases[] = {
      {"nothing", [](Params&) {}, true},
      {"restrict flags", [](Params& p) { p.Restrict = !p.Restrict, p.IPv6Restrict = true; }, true},
      {"mapped address", [](Params& p) { p.IP = Ip("::ffff:10.8.0.6"), p.DNS = {Ip("::ffff:10.1.1.1")}; }, true},
      {"address", [](Params& p) { p.IP = Ip("10.8.0.7"); }, false},
      {"no address", [](Params& p) { p.IP.reset(); }, false},
      {"gateway", [](Params& p) { p.Gateway.reset(); }, false},
      {"prefix", [](Params& p) { p.PrefixLen = 16; }, false},
      {"keep-alive", [](Params& p) { p.KeepAlive = 10s; }, false},
      {"route order", [](Params& p) { p.Routes = {"10.0.0.0/8", "172.16.0.0/12"}; }, false},
      {"exclude routes", [](Params& p) { p.ExcludeRoutes = {"10.9.0.0/16"}; }, false},
      {"domains", [](Params& p) { p.DomainRoutes = {"corp.example"}; }, false},
      {"dns", [](Params& p) { p.DNS.push_back(Ip("10.1.1.2")); }, false},
      {"wins", [](Params& p) { p.WINS = {Ip("10.1.1.3")}; }, false},
      {"ipv6 address", [](Params& p) { p.IPv6Address = "2001:db8::7"; }, false},
      {"ipv6 prefix", [](Params& p) { p.IPv6PrefixLen = 64; }, false},
      {"ipv6 gateway", [](Params& p) { p.IPv6Gateway = "2001:db8::1"; }, false},
      {"ipv6 routes", [](Params& p) { p.IPv6Routes = {"2001:db8::/32"}; }, false},
      {"ipv6 exclude routes", [](Params& p) { p.IPv6ExcludeRoutes = {"2001:db8::/32"}; }, false},
      {"ipv6 dns", [](Params& p) { p.IPv6DNS = {"2001:db8::53"}; }, false},
  };
  // Each case is checked in both argument orders, so `ParamsEqual` must give the same answer
  // either way.
  for (auto& c : cases) {
    Params a = base, b = base;
    c.Change(b);
    EXPECT_EQ(h3c::svpn::session::ParamsEqual(a, b), c.Equal) << c.What;
    EXPECT_EQ(h3c::svpn::session::ParamsEqual(b, a), c.Equal) << c.What;
  }
  EXPECT_TRUE(h3c::svpn::session::ParamsEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(h3c::svpn::session::ParamsEqual(base, std::nullopt));
  EXPECT_TRUE(h3c::svpn::session::EqualIPs({}, {}));
  EXPECT_FALSE(h3c::svpn::session::EqualIPs({Ip("10.0.0.1")}, {}));
}

TEST(SessionSleepCtx, WaitsOrEndsWithTheContext) {
  auto bg = rt::Context::background();
  // A zero or negative duration returns no error at once.
  EXPECT_FALSE(h3c::svpn::session::SleepCtx(bg, -1s));
  EXPECT_FALSE(h3c::svpn::session::SleepCtx(bg, 0s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(h3c::svpn::session::SleepCtx(bg, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  auto [ctx, cancel] = bg.with_cancel();
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  t0 = std::chrono::steady_clock::now();
  // The context is cancelled after 20 ms; the 30 s sleep must end with `ErrCanceled` well under 5
  // s.
  auto err = h3c::svpn::session::SleepCtx(ctx, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(rt::is(err, rt::ErrCanceled)) << err.message();
}

}  // namespace
