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

}  // namespace userspace
