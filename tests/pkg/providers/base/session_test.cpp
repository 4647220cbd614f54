/*
 * Tests base Session on its own: it holds a core::Status, calls the observer once for each actual
 * change, and runs its cancel callback on every Disconnect. The Recorder reads the session's
 * status from inside OnState, so the observer must be called where Status() can still be taken. A
 * second test updates the status from one thread while another copies it, and a table test checks
 * how ResolveTun picks TUN or userspace and the device name.
 */
#include "pkg/providers/base/session.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

// Session is set after construction, so OnState reads the status only once the test links it.
struct Recorder : core::Observer {
  std::mutex Mu;
  std::vector<std::pair<std::string, std::string>> States;
  providers::base::Session* Session = nullptr;
  std::string StatusSeenInside;
  rt::Result<std::string> OnCaptcha(const core::Captcha&) override { return rt::fail(rt::Error("no")); }
  void OnLog(const std::string&) override {}
  void OnState(const core::State& s, const rt::Error& e) override {
    // Observers may read the status from inside the callback.
    if (Session) StatusSeenInside = Session->Status().State;
    std::lock_guard lk(Mu);
    States.emplace_back(s, e ? e.message() : "");
  }
};

}  // namespace

TEST(BaseSession, OneObserverCallPerChangeAndErrorBookkeeping) {
  auto rec = std::make_shared<Recorder>();
  int cancels = 0;
  providers::base::Session s([&] { cancels++; }, rec);
  rec->Session = &s;
  EXPECT_EQ(s.Status().State, "connecting");
  EXPECT_TRUE(rec->States.empty());

  s.SetState("connected");
  // A repeated state with no error makes no call: two SetState("connected") give one record.
  s.SetState("connected");
  EXPECT_EQ(rec->States.size(), 1u);
  EXPECT_EQ(rec->StatusSeenInside, "connected");

  s.SetState("error", rt::Error("tunnel: boom"));
  // An error with new text counts as a change even in the same state, so both calls are recorded,
  // three in all.
  s.SetState("error", rt::Error("tunnel: boom again"));
  EXPECT_EQ(rec->States.size(), 3u);
  EXPECT_EQ(s.Status().Error, "tunnel: boom again");
  s.SetState("error");  // no new error: the earlier text stays, no call
  EXPECT_EQ(s.Status().Error, "tunnel: boom again");
  EXPECT_EQ(rec->States.size(), 3u);
  // Leaving the error state clears the error text.
  s.SetState("disconnected");
  EXPECT_EQ(s.Status().Error, "");
  EXPECT_EQ(rec->States.back(), (std::pair<std::string, std::string>{"disconnected", ""}));

  // Disconnect is not deduplicated: each call runs the cancel callback, so two calls give 2.
  s.Disconnect();
  s.Disconnect();
  EXPECT_EQ(cancels, 2);
}

TEST(BaseSession, StatusCopiesAreIndependentOfLaterUpdates) {
  // A null observer is accepted.
  providers::base::Session s([] {}, nullptr);
  s.Update([](core::Status& st) { st.Extra["proxy"] = "127.0.0.1:1080"; });
  // snap is a copy: the writer's 2000 updates add keys k0 to k6 to the live status, but snap keeps
  // its single key.
  auto snap = s.Status();
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) s.Update([i](core::Status& st) { st.Extra["k" + std::to_string(i % 7)] = std::to_string(i); });
  });
  for (int i = 0; i < 2000; i++) (void)s.Status().Extra.size();
  writer.join();
  EXPECT_EQ(snap.Extra.size(), 1u);
  // The second argument of Received ends up in RxBytes, so RxBytes reads 4.
  s.Counters()->Received(3, 4);
  EXPECT_EQ(s.Stats().RxBytes, 4u);
}

// Each row gives mode, name, default device and platform, then the expected TUN flag and device.
// The mode is matched after trimming and without case, a trimmed name wins over the default, and
// userspace, empty and unknown modes give no device. Here auto chose TUN when a name was given or
// on windows.
TEST(ResolveTun, Table) {
  struct C {
    const char *Mode, *Name, *Def, *Platform;
    bool Tun;
    const char* Dev;
  } cases[] = {
      {" TUN ", "", "inode0", "linux", true, "inode0"},
      {"auto", " tun7 ", "inode0", "linux", true, "tun7"},
      {"userspace", "tun7", "inode0", "linux", false, ""},
      {"", "", "vone0", "linux", false, ""},
      {"auto", "", "vone0", "windows", true, "vone0"},
      {"tun", " x ", "inode0", "linux", true, "x"},
      {"bogus", "", "inode0", "linux", false, ""},
  };
  for (auto& c : cases) {
    auto [tun, dev] = providers::base::ResolveTun(c.Mode, c.Name, c.Def, c.Platform);
    EXPECT_EQ(tun, c.Tun) << c.Mode << "/" << c.Name;
    EXPECT_EQ(dev, c.Dev) << c.Mode << "/" << c.Name;
  }
}
