#pragma once
// Bookkeeping shared by the provider adapters: state, status and counters under one lock,
// and exactly one observer call per state change.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/core/core.hpp"
#include "pkg/device/counters.hpp"

namespace providers::base {

class Session : public core::Session {
 public:
  Session(std::function<void()> cancel, std::shared_ptr<core::Observer> ob);

  void SetState(const core::State& state, const rt::Error& err = {});
  // Runs fn on the status under the lock; fn must not call back into this session.
  void Update(const std::function<void(core::Status&)>& fn);
  // The session's traffic counters: its pump counts into them, Stats reads them as they
  // stand, and they keep their last values once the session has ended.
  const std::shared_ptr<device::Counters>& Counters() const { return counters_; }
  core::Stats Stats() const override;
  core::Status Status() const override;
  // Cancels the session's context; never blocks, may be called any number of times.
  void Disconnect() override;

  core::State CurrentState() const;
  const std::shared_ptr<core::Observer>& GetObserver() const { return ob_; }

 private:
  std::function<void()> cancel_;
  std::shared_ptr<core::Observer> ob_;
  mutable std::mutex mu_;
  core::State state_;
  core::Status status_;
  const std::shared_ptr<device::Counters> counters_ = std::make_shared<device::Counters>();
};

// A profile field's number: optional sign and decimal digits only; anything else (or out of
// range) reads as 0.
int AtoiOrZero(const std::string& s);

// Every family needs both before it dials: an error naming them when either is blank.
rt::Error CheckGatewayAndAccount(const core::Profile& p);

// Decides the network mode: {true, name} for a kernel TUN device, {false, ""} for userspace.
std::pair<bool, std::string> ResolveTun(std::string_view mode, std::string_view name, std::string_view default_name,
                                        std::string_view platform);

}  // namespace providers::base
