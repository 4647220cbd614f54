#pragma once
// The engine's event loop: one thread running an io_context (epoll) for the host sockets,
// the stack's connections and every proxied connection as a coroutine task. A connection
// costs a task frame and its buffers, not a thread and its stack.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/userspace/pool.hpp"

namespace userspace {

namespace asio = boost::asio;

template <class T = void>
using Awaitable = asio::awaitable<T>;

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the loop's thread; `name` shows in /proc (at most 15 characters).
  void Start(const char* name);
  // Ends the thread and drops every handler still queued. Tasks must have ended before:
  // a coroutine still suspended in one of ours would never resume. Idempotent.
  void Stop();

  asio::io_context& Io() { return *io_; }
  asio::io_context::executor_type Executor() { return io_->get_executor(); }
  bool InLoop() const { return std::this_thread::get_id() == thread_id_; }

  // Runs fn on the loop's thread later; false (fn dropped) once the loop has stopped.
  // Safe from any thread, also with lwIP's core lock held.
  template <class F>
  bool Post(F&& fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    asio::post(*io_, std::forward<F>(fn));
    return true;
  }

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::jthread thread_;
  std::thread::id thread_id_;
  std::mutex mu_;
  bool stopped_ = false;
};

// Gathers the tasks that one handler wakes (the tunnel's packets going into the stack wake
// the readers of every connection they were for) and resumes them when it ends, in the
// same turn of the loop: each would otherwise be a handler of its own, run only after the
// loop has polled its descriptors once more. Loop thread only; an inner one leaves the
// work to the outermost.
class WakeBatch {
 public:
  explicit WakeBatch(Loop& loop);
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Takes a task's resumption when a batch is open on this thread (true).
  static bool Defer(std::move_only_function<void()>& resume);

 private:
  asio::io_context::executor_type ex_;
  std::vector<std::move_only_function<void()>> wakes_;
  bool outermost_ = false;
};

// A wake-up for the tasks that wait on state other code changes (a connection's reader
// and writer wait on the same one). Each waiter re-checks its state after a wake, so
// spurious wakes are harmless; a Fire with nobody waiting is kept for the next Wait.
// Loop thread only.
class Signal {
 public:
  explicit Signal(asio::io_context::executor_type ex) : ex_(ex) {}

  Awaitable<> Wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          if (pending_) {
            pending_ = false;
            asio::post(ex_, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler)]() mutable { std::move(h)(); });
        },
        asio::use_awaitable);
  }

  void Fire() {
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws)
      if (!WakeBatch::Defer(w)) asio::post(ex_, std::move(w));
  }

 private:
  asio::io_context::executor_type ex_;
  std::vector<std::move_only_function<void()>> waiters_;
  bool pending_ = false;
};

// Runs a blocking function on a worker of `pool` and resumes the calling task on the loop
// with its result: for what has no asynchronous form yet (the host's resolver, callers'
// blocking dial functions). When the pool takes no job, `refused` is the result.
template <class R, class F>
Awaitable<R> OffLoop(Loop& loop, TaskPool& pool, F fn, R refused) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&loop, &pool, refused = std::move(refused)](auto handler, F f) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto started = pool.Run([&loop, h, f = std::move(f)]() mutable {
          R r = f();
          loop.Post([h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
        if (!started) loop.Post([h, r = std::move(refused)]() mutable { (*h)(std::move(r)); });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace userspace
