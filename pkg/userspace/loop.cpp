#include "pkg/userspace/loop.hpp"

#include <pthread.h>

namespace userspace {

Loop::Loop() : io_(std::make_unique<asio::io_context>(1)) { work_.emplace(io_->get_executor()); }

Loop::~Loop() { Stop(); }

void Loop::Start(const char* name) {
  thread_ = std::jthread([this, name] {
    pthread_setname_np(pthread_self(), name);
    io_->run();
  });
  thread_id_ = thread_.get_id();
}

void Loop::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Closes that were queued before the stop still run; what a task left pending goes
  // with the context.
  work_.reset();
  asio::post(*io_, [io = io_.get()] { io->stop(); });
  if (thread_.joinable()) thread_.join();
}

namespace {

// The open batch of this thread's loop, if any.
thread_local WakeBatch* t_wake_batch = nullptr;

// Rounds of resumptions a batch runs itself (a resumed task may wake others); the rest
// goes through the loop's queue, so that a batch ends.
constexpr int WakeRounds = 4;

}  // namespace

WakeBatch::WakeBatch(Loop& loop) : ex_(loop.Executor()) {
  if (t_wake_batch) return;
  t_wake_batch = this;
  outermost_ = true;
}

WakeBatch::~WakeBatch() {
  if (!outermost_) return;
  for (int round = 0; round < WakeRounds && !wakes_.empty(); round++) {
    auto run = std::move(wakes_);
    wakes_.clear();
    for (auto& resume : run) resume();
  }
  t_wake_batch = nullptr;
  for (auto& resume : wakes_) asio::post(ex_, std::move(resume));
}

bool WakeBatch::Defer(std::move_only_function<void()>& resume) {
  if (!t_wake_batch) return false;
  t_wake_batch->wakes_.push_back(std::move(resume));
  return true;
}

}  // namespace userspace
