/*
 * Shared session bookkeeping: SetState and Update change the state and status under mu_, and
 * Status and CurrentState read them under the same lock. Observer calls happen only after the lock
 * is released. Stats reads the counters without taking mu_. The file also holds small helpers for
 * profile numbers, required fields and choosing the network mode.
 */
#include "pkg/providers/base/session.hpp"

#include <charconv>

#include "pkg/rt/text.hpp"
#include "pkg/tun/mode.hpp"

namespace providers::base {

Session::Session(std::function<void()> cancel, std::shared_ptr<core::Observer> ob)
    : cancel_(std::move(cancel)), ob_(std::move(ob)), state_(core::StateConnecting) {
  status_.State = core::StateConnecting;
}

void Session::SetState(const core::State& state, const rt::Error& err) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = state != state_;
    state_ = state;
    status_.State = state;
    // An error replaces the message. Entering StateError without one keeps the previous message,
    // and any other state clears it.
    if (err)
      status_.Error = err.message();
    else if (state != core::StateError)
      status_.Error.clear();
  }
  // Called outside the lock, so the observer may read Status or CurrentState without deadlocking.
  // A repeated state with no error stays silent.
  if ((changed || err) && ob_) ob_->OnState(state, err);
}

void Session::Update(const std::function<void(core::Status&)>& fn) {
  std::lock_guard lk(mu_);
  fn(status_);
}

core::Stats Session::Stats() const {
  const auto t = counters_->Snapshot();
  return {t.TxPackets, t.TxBytes, t.RxPackets, t.RxBytes, true, t.Drops};
}

int AtoiOrZero(const std::string& s) {
  std::string_view v = s;
  // from_chars rejects a leading '+', so it is dropped here, except before '-': "+42" gives 42,
  // while "+-5" stays and reads as 0.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Trailing text fails the parse: "12a" stops at 'a' and gives 0, as do "" and overflow.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return out;
}

rt::Error CheckGatewayAndAccount(const core::Profile& p) {
  if (rt::trim(p.Gateway).empty() || rt::trim(p.Account).empty()) return rt::Error("gateway and account are required");
  return {};
}

core::Status Session::Status() const {
  std::lock_guard lk(mu_);
  return status_;  // a deep copy, Extra included
}

void Session::Disconnect() {
  if (cancel_) cancel_();
}

core::State Session::CurrentState() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::pair<bool, std::string> ResolveTun(std::string_view mode, std::string_view name, std::string_view default_name,
                                        std::string_view platform) {
  auto c = tun::ChooseMode(mode, name, default_name, platform, tun::AutoRule::NameMeansTun);
  return {c.UseTun, std::move(c.Name)};
}

}  // namespace providers::base
