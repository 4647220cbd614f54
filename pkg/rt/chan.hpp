#pragma once
// A bounded queue shared by producer and consumer tasks. Closing wakes every waiter.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/rt/context.hpp"

namespace rt {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false when the queue is closed or ctx ended first.
  bool send(T v, const Context& ctx = Context::background()) {
    auto reg = ctx.on_cancel([this] { wake(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.done(); });
    if (closed_ || ctx.done()) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Never waits; false when full or closed.
  bool try_send(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }

  // Waits for a value; nullopt when closed and drained, or when ctx ended.
  std::optional<T> recv(const Context& ctx = Context::background()) {
    auto reg = ctx.on_cancel([this] { wake(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.done(); });
    if (q_.empty() || ctx.done()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // Waits until the deadline at most.
  std::optional<T> recv_until(TimePoint t) {
    std::unique_lock lk(mu_);
    not_empty_.wait_until(lk, t, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  void wake() {
    { std::lock_guard lk(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace rt
