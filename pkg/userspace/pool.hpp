#pragma once
// Worker threads kept for reuse. Starting and joining a thread costs more than the rest of
// a short proxied request on a busy machine, so a server hands each connection to an idle
// worker when there is one. A few workers stay idle for a while; the rest end as soon as
// their work is done and are joined promptly (their stacks are memory).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/userspace/task.hpp"

namespace userspace {

class TaskPool {
 public:
  explicit TaskPool(size_t max_idle = 16, std::chrono::milliseconds idle_for = std::chrono::seconds(5));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Runs fn on an idle worker, or on a new thread. Fails (and drops fn) when the pool is
  // closed or the system has no thread left.
  rt::Result<> Run(std::move_only_function<void()> fn);

  // Waits for every job to return, then ends and joins every worker. Idempotent.
  void Close();

 private:
  void Work(uint64_t id, std::move_only_function<void()> job);
  void Reap();

  const size_t max_idle_;
  const std::chrono::milliseconds idle_for_;
  std::mutex mu_;
  std::condition_variable job_cv_, exit_cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::map<uint64_t, Task> workers_;
  std::vector<uint64_t> exited_;
  uint64_t next_id_ = 1;
  size_t idle_ = 0;
  bool stop_ = false;
  Task reaper_;
};

}  // namespace userspace
