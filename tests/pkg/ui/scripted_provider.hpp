/*
 * A test provider whose sessions play back a Script through the window's own observer. Each
 * Connect records the request, refuses if the script says so, and otherwise returns a
 * ScriptedSession and starts a task thread. That thread logs lines, optionally asks for a captcha,
 * reports "connected" with the script's status, and then either fails or waits for Disconnect
 * before reporting "disconnected". The session guards its status, counters and disconnect flag
 * with its own mutex. The provider's mutex guards the recorded requests, captcha answers and
 * sessions.
 */
#pragma once
// A provider whose sessions follow a script: the window is driven through the real
// contract (its own observer, its own tasks) without a gateway.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"

namespace uitest {

struct Script {
  rt::Error ConnectError;               // Connect refuses with it
  std::optional<std::vector<uint8_t>> Captcha;  // asked before "connected"
  int LogLines = 0;                     // logged before "connected"
  rt::Error FailAfterConnect;           // reported as "error" right after "connected"
  std::chrono::milliseconds DisconnectTakes{0};  // between Disconnect and "disconnected"
  // The status a session takes just before "connected" is reported; until then it holds the
  // connecting status set in ScriptedSession.
  core::Status Connected{core::StateConnected, "", "198.18.0.2", "userspace", 3, 0,
                         {{"proxy", "127.0.0.1:1080"}, {"http_proxy", "127.0.0.1:8080"}}};
};

class ScriptedSession : public core::Session {
 public:
  void Disconnect() override {
    std::lock_guard lk(mu_);
    disconnect_ = true;
    DisconnectCalls++;
    cv_.notify_all();
  }
  core::Stats Stats() const override {
    std::lock_guard lk(mu_);
    return stats_;
  }
  core::Status Status() const override {
    std::lock_guard lk(mu_);
    return status_;
  }
  void SetStatus(const core::Status& s) {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  void AddTraffic(uint64_t rx, uint64_t tx) {
    std::lock_guard lk(mu_);
    // Each call counts one packet each way, whatever the byte counts, and marks the counters as
    // available.
    stats_.Available = true;
    stats_.RxBytes += rx;
    stats_.TxBytes += tx;
    stats_.RxPackets++;
    stats_.TxPackets++;
  }
  // Waits until Disconnect or the stop request.
  void WaitDisconnect(std::stop_token st) {
    std::unique_lock lk(mu_);
    // The condition_variable_any overload with a stop token also returns on a stop request, so a
    // provider being destroyed never leaves a task stuck here.
    cv_.wait(lk, st, [&] { return disconnect_; });
  }
  std::atomic<int> DisconnectCalls{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool disconnect_ = false;
  core::Stats stats_;
  core::Status status_{core::StateConnecting, "", "", "", 0, 0, {}};
};

class ScriptedProvider : public core::Provider {
 public:
  Script Plan;

  ~ScriptedProvider() override {
    // Every task is asked to stop before any is joined, so all their waits end together; clearing
    // the vector then joins each jthread.
    for (auto& t : tasks_) t.request_stop();
    tasks_.clear();
  }
  core::Capabilities Capabilities() const override { return {false, true, true, false, false}; }
  std::vector<core::FieldSpec> Fields() const override {
    return {
        {"insecure", "Skip TLS verification", core::FieldBool, {}, "true"},
        {"tun_mode", "Network mode", core::FieldChoice, {"auto", "userspace", "tun"}, "auto"},
        {"mtu", "MTU", core::FieldText, {}, "1400"},
        {"pin", "Client MAC (optional)", core::FieldPassword, {}, ""},
    };
  }
  core::Profile DefaultProfile() const override { return {"", "scripted", "scripted", "", "", {{"mtu", "1400"}}}; }
  std::string ID() const override { return "scripted"; }
  std::string Name() const override { return "Scripted VPN"; }

  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context&, const core::ConnectRequest& req,
                                                      std::shared_ptr<core::Observer> ob) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    // The request is already recorded, so tests can inspect it even when Connect refuses; no
    // session or task is created.
    if (Plan.ConnectError) return rt::fail(Plan.ConnectError);
    auto s = std::make_shared<ScriptedSession>();
    {
      std::lock_guard lk(mu_);
      sessions_.push_back(s);
    }
    // The task works on a copy, so changing Plan afterwards affects only later connects.
    Script plan = Plan;
    tasks_.emplace_back([s, ob, plan, this](std::stop_token st) {
      for (int i = 1; i <= plan.LogLines; i++) ob->OnLog("scripted: line " + std::to_string(i));
      if (plan.Captcha) {
        auto a = ob->OnCaptcha({*plan.Captcha});
        std::lock_guard lk(mu_);
        // A failed answer is stored as "error: " plus its message, so tests see one entry per
        // captcha asked.
        captcha_answers_.push_back(a ? *a : "error: " + a.error().message());
        if (!a) {
          ob->OnState(core::StateError, rt::wrap(a.error(), "login"));
          return;
        }
      }
      s->SetStatus(plan.Connected);
      ob->OnState(core::StateConnected, {});
      if (plan.FailAfterConnect) {
        ob->OnState(core::StateError, plan.FailAfterConnect);
        return;
      }
      s->WaitDisconnect(st);
      // Reporting "disconnected" is delayed by DisconnectTakes, cut short by a stop request; with
      // the default zero it follows Disconnect at once.
      auto until = std::chrono::steady_clock::now() + plan.DisconnectTakes;
      while (!st.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ob->OnState(core::StateDisconnected, {});
    });
    return std::shared_ptr<core::Session>(s);
  }

  std::vector<core::ConnectRequest> RequestsCopy() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> Answers() {
    std::lock_guard lk(mu_);
    return captcha_answers_;
  }
  std::shared_ptr<ScriptedSession> LastSession() {
    std::lock_guard lk(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }

 private:
  std::mutex mu_;
  std::vector<core::ConnectRequest> requests_;
  std::vector<std::string> captcha_answers_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  std::vector<std::jthread> tasks_;
};

}  // namespace uitest
