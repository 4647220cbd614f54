/*
 * Tests the base Runner, which runs a provider's session body as a task. Runner::New takes an
 * observer and a config, and Start runs the body and returns the session handle. The body calls
 * StartEngine and SetState, then blocks on Context until the session ends. A Recorder observer
 * keeps every state change under a mutex, so a test can wait for one with WaitFor, and Gate lets a
 * test wait until the body reaches a given point. The tests check that the engine starts at most
 * once, that the body's error becomes the error state, and that dropping the handle returns
 * without waiting for teardown.
 */
#include "pkg/providers/base/runner.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "pkg/providers/base/tasks.hpp"
#include "pkg/rt/net.hpp"

using namespace std::chrono_literals;
using providers::base::Runner;

namespace {

// Observer that stores each OnState as a (state, error text) pair, with empty text when there is
// no error, and wakes any waiter; OnCaptcha always fails.
class Recorder : public core::Observer {
 public:
  rt::Result<std::string> OnCaptcha(const core::Captcha&) override { return rt::fail(rt::Error("no")); }
  void OnLog(const std::string&) override {}
  void OnState(const core::State& s, const rt::Error& e) override {
    std::lock_guard lk(mu_);
    states_.emplace_back(s, e ? e.message() : "");
    cv_.notify_all();
  }
  // Returns true once any recorded state equals s, including one recorded before the call, or
  // false when limit passes; the predicate rescans the whole list on each wake-up.
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& [st, e] : states_)
        if (st == s) return true;
      return false;
    });
  }
  // Returns a copy taken under the lock, so callers can inspect it while OnState keeps appending.
  std::vector<std::pair<std::string, std::string>> All() {
    std::lock_guard lk(mu_);
    return states_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> states_;
};

// Userspace mode gives the session a channel and local proxies; port 0 makes the system pick free
// ports, so tests must read the real addresses from the status.
providers::base::RunnerConfig UserspaceConfig() {
  providers::base::RunnerConfig c;
  c.Userspace = true;
  c.MTU = 1400;
  c.Proxies = {"127.0.0.1:0", "127.0.0.1:0"};
  return c;
}

providers::base::TunnelAddresses Addresses(int last) {
  return {*rt::IP::parse("198.18.40." + std::to_string(last)), 24, {}};
}

// Waits until the body has got this far.
class Gate {
 public:
  // Opening is one-way: open_ stays true, so a Wait that starts after Open returns at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if ten seconds pass without Open.
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

// The engine starts once, on the first addresses; its listeners are in the status when
// "connected" is reported; it goes with the session, and none starts after the end.
TEST(Runner, EngineStartsOnceAndEndsWithTheSession) {
  auto rec = std::make_shared<Recorder>();
  auto r = Runner::New(rec, UserspaceConfig());
  ASSERT_TRUE(r->Channel());
  // Nothing has been reported to the observer yet, but the status already reads connecting.
  EXPECT_EQ(r->Status().State, "connecting");
  // The body starts the engine twice and compares the status extras: the second StartEngine must
  // succeed without replacing the first engine's listeners. It then reports connected and blocks
  // until the session's context ends.
  auto session = r->Start([](Runner& run) -> rt::Error {
    if (auto err = run.StartEngine(Addresses(6)); err) return err;
    auto first = run.Status().Extra;
    if (auto err = run.StartEngine(Addresses(7)); err) return err;
    if (run.Status().Extra != first) return rt::Error("a second engine replaced the first");
    run.SetState(core::StateConnected);
    run.Context().wait();
    return {};
  });
  // On failure this prints the last recorded error text, if any state was recorded.
  ASSERT_TRUE(rec->WaitFor(core::StateConnected)) << (rec->All().empty() ? "" : rec->All().back().second);
  auto extra = session->Status().Extra;
  ASSERT_TRUE(extra.contains("proxy"));
  ASSERT_TRUE(extra.contains("http_proxy"));
  EXPECT_FALSE(extra.contains("route_proxy"));  // the routed proxy is off unless configured
  // The status holds the port the listener actually bound, not the configured :0.
  EXPECT_NE(extra["proxy"], "127.0.0.1:0");
  ASSERT_TRUE(rt::dial_tcp(rt::Context::background(), extra["proxy"], 2s).has_value());

  session->Disconnect();
  ASSERT_TRUE(rec->WaitFor(core::StateDisconnected));
  // The same address that accepted a connection before now refuses, so the engine ended with the
  // session.
  EXPECT_FALSE(rt::dial_tcp(rt::Context::background(), extra["proxy"], 2s).has_value());
  // After the end StartEngine returns no error but does nothing, which the unchanged extras on the
  // next line confirm.
  EXPECT_FALSE(r->StartEngine(Addresses(6)));
  EXPECT_EQ(session->Status().Extra, extra) << "an engine started after the end";
  // Only connected and disconnected were reported.
  EXPECT_EQ(rec->All().size(), 2u);
}

TEST(Runner, TheBodysErrorEndsTheSession) {
  auto rec = std::make_shared<Recorder>();
  auto r = Runner::New(rec, {});
  EXPECT_FALSE(r->Channel());  // TUN mode: the tunnel has a device of its own
  // Without userspace StartEngine returns no error and adds nothing, as the empty extras at the
  // end show.
  EXPECT_FALSE(r->StartEngine(Addresses(6)));
  // The body returns at once with an error; the runner reports only the error state with that
  // text, with no connected or disconnected before or after it.
  auto session = r->Start([](Runner&) { return rt::Error("tunnel: boom"); });
  ASSERT_TRUE(rec->WaitFor(core::StateError));
  EXPECT_EQ(session->Status().Error, "tunnel: boom");
  EXPECT_TRUE(session->Status().Extra.empty());
  EXPECT_EQ(rec->All(), (std::vector<std::pair<std::string, std::string>>{{"error", "tunnel: boom"}}));
}

// Dropping the handle ends the session without waiting for its slow goodbye; abandoning the
// teardown ends that goodbye, and the task is joined.
TEST(Runner, DroppingTheHandleNeverWaits) {
  // RunningTasks counts the tasks of every test in the process, so the exact count checked below
  // needs earlier sessions to have finished.
  ASSERT_TRUE(providers::base::WaitTasks(rt::Clock::now() + 10s));  // those of earlier tests
  auto rec = std::make_shared<Recorder>();
  auto ending = std::make_shared<Gate>();
  auto session = Runner::New(rec, {})->Start([ending](Runner& run) -> rt::Error {
    run.SetState(core::StateConnected);
    run.Context().wait();
    ending->Open();
    // After Context ends the body waits up to 30 s on a separate teardown context; done() then
    // tells whether that wait ended because the teardown was abandoned.
    run.TeardownContext().wait_for(30s);
    return run.TeardownContext().done() ? rt::Error("goodbye abandoned") : rt::Error();
  });
  ASSERT_TRUE(rec->WaitFor(core::StateConnected));
  auto t0 = std::chrono::steady_clock::now();
  // Dropping the last handle must return within 50 ms even though the body is still in its
  // goodbye.
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  ASSERT_TRUE(ending->Wait());
  // The body's task is the one still running after the handle is gone, and no final state has been
  // reported yet.
  EXPECT_EQ(providers::base::RunningTasks(), 1u);
  EXPECT_EQ(rec->All().size(), 1u);

  // Abandoning ends the teardown context, so the body returns its error and that error becomes the
  // last recorded state.
  providers::base::AbandonTeardowns();
  EXPECT_TRUE(providers::base::WaitTasks(rt::Clock::now() + 10s));
  EXPECT_EQ(rec->All().back(), (std::pair<std::string, std::string>{"error", "goodbye abandoned"}));
}
