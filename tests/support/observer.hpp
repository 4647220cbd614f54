#pragma once
// An observer for adapter tests that records states (with the status at that moment), log
// lines and captcha questions, and can wait for a state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"

namespace testsupport {

// Records what the session reports. Every method may run on any of the session's threads.
class ObserverRecorder : public core::Observer {
 public:
  // Answers with CaptchaAnswer (set before Connect), or fails without one.
  rt::Result<std::string> OnCaptcha(const core::Captcha& c) override {
    {
      std::lock_guard lk(mu_);
      captchas_.push_back(c.Image);
    }
    if (CaptchaAnswer) return CaptchaAnswer(c);
    return rt::fail(rt::Error("no captcha here"));
  }
  std::function<rt::Result<std::string>(const core::Captcha&)> CaptchaAnswer;
  std::vector<std::vector<uint8_t>> Captchas() {
    std::lock_guard lk(mu_);
    return captchas_;
  }
  void OnLog(const std::string& line) override {
    std::lock_guard lk(mu_);
    logs_.push_back(line);
  }
  void OnState(const core::State& state, const rt::Error& err) override {
    // Like the window: the status is read at the moment the state arrives.
    core::Status st;
    if (auto* s = Session.load()) st = s->Status();
    std::function<void(const core::State&)> hook;
    {
      std::lock_guard lk(mu_);
      states_.emplace_back(state, err ? err.message() : "");
      status_at_.push_back(st);
      hook = StateHook;
    }
    cv_.notify_all();
    if (hook) hook(state);
  }

  std::atomic<core::Session*> Session{nullptr};
  std::function<void(const core::State&)> StateHook;  // set before Connect

  bool WaitState(const core::State& s, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& [st, e] : states_)
        if (st == s) return true;
      return false;
    });
  }
  // Either of the final states.
  bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& [st, e] : states_)
        if (st == core::StateDisconnected || st == core::StateError) return true;
      return false;
    });
  }
  std::vector<std::pair<core::State, std::string>> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  std::optional<core::Status> StatusWhen(const core::State& s) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < states_.size(); i++)
      if (states_[i].first == s) return status_at_[i];
    return std::nullopt;
  }
  bool HasLog(std::string_view prefix) {
    std::lock_guard lk(mu_);
    for (auto& l : logs_)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::string> GetLogs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<core::State, std::string>> states_;
  std::vector<core::Status> status_at_;
  std::vector<std::string> logs_;
  std::vector<std::vector<uint8_t>> captchas_;
};

}  // namespace testsupport
