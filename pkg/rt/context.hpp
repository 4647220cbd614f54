#pragma once
// Cancellation contexts: a tree of cancellable scopes with optional deadlines. Ending a
// context is how work is stopped; callbacks registered with on_cancel let a blocking call
// (a read on a socket, a wait on a queue) be woken when that happens.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/rt/error.hpp"

namespace rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

class Context;
struct ContextState;

// Unregisters an on_cancel callback when destroyed. If the callback is running on another
// thread at that moment, the destructor (and reset) waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void reset();

 private:
  friend class Context;
  std::weak_ptr<ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context background();

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error err() const;
  std::optional<TimePoint> deadline() const;

  // Blocks until done or until `d` passed; true when the context ended.
  bool wait_for(Duration d) const;
  bool wait_until(TimePoint t) const;
  void wait() const;

  // Runs `cb` once when the context ends (at once, on this thread, if it already has).
  // The callback runs on the cancelling thread and must not block for long.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> cb) const;

  // Children end when their parent ends.
  std::pair<Context, std::function<void()>> with_cancel() const;
  std::pair<Context, std::function<void()>> with_deadline(TimePoint t) const;
  std::pair<Context, std::function<void()>> with_timeout(Duration d) const;

  // The earlier of the context deadline and now + d.
  TimePoint deadline_or(Duration d) const;

  using State = ContextState;

  // The same context: copies of one compare equal, a child never equals its parent.
  friend bool operator==(const Context&, const Context&) = default;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class CancelRegistration;
};

// Sleeps for d unless ctx ends first; false when interrupted.
bool sleep(const Context& ctx, Duration d);

}  // namespace rt
