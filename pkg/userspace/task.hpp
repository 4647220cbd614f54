#pragma once
// Threads for per-connection work. A proxy serves thousands of connections with a thread
// or two each, so the threads get small stacks instead of the 8 MiB default; the owner
// joins them (no detached threads).
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "pkg/rt/error.hpp"

namespace userspace {

class Task {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t StackSize = 1024 * 1024;  // sanitizer frames are several times larger
#else
  static constexpr size_t StackSize = 256 * 1024;
#endif

  Task() = default;
  Task(Task&& o) noexcept : th_(o.th_), live_(std::exchange(o.live_, false)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      Join();
      th_ = o.th_;
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Join(); }

  // Runs fn on a new thread. Fails (and drops fn) when the system has no thread left.
  template <class F>
  static rt::Result<Task> Start(F&& fn) {
    using Fn = std::decay_t<F>;
    auto heap = std::make_unique<Fn>(std::forward<F>(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, StackSize);
    Task t;
    int rc = pthread_create(&t.th_, &attr, &Trampoline<Fn>, heap.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return rt::fail(rt::sys_error("start thread", rc));
    heap.release();  // the thread owns it now
    t.live_ = true;
    return t;
  }

  bool Joinable() const { return live_; }
  void Join() {
    if (live_) {
      pthread_join(th_, nullptr);
      live_ = false;
    }
  }

 private:
  template <class Fn>
  static void* Trampoline(void* p) {
    std::unique_ptr<Fn> fn(static_cast<Fn*>(p));
    (*fn)();
    return nullptr;
  }
  pthread_t th_{};
  bool live_ = false;
};

}  // namespace userspace
