#include "pkg/userspace/pool.hpp"

namespace userspace {

TaskPool::TaskPool(size_t max_idle, std::chrono::milliseconds idle_for) : max_idle_(max_idle), idle_for_(idle_for) {}

TaskPool::~TaskPool() { Close(); }

rt::Result<> TaskPool::Run(std::move_only_function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stop_) return rt::fail(rt::ErrClosed);
  if (!reaper_.Joinable()) {
    auto r = Task::Start([this] { Reap(); });
    if (!r) return rt::fail(r.error());
    reaper_ = std::move(*r);
  }
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(fn));
    lk.unlock();
    job_cv_.notify_one();
    return {};
  }
  uint64_t id = next_id_++;
  auto t = Task::Start([this, id, job = std::move(fn)]() mutable { Work(id, std::move(job)); });
  if (!t) return rt::fail(t.error());
  workers_.emplace(id, std::move(*t));
  return {};
}

void TaskPool::Work(uint64_t id, std::move_only_function<void()> job) {
  std::unique_lock lk(mu_);
  for (;;) {
    lk.unlock();
    job();
    job = nullptr;  // whatever the job captured goes now, not when the next one comes
    lk.lock();
    if (stop_ || idle_ >= max_idle_) break;
    idle_++;
    job_cv_.wait_for(lk, idle_for_, [&] { return stop_ || !jobs_.empty(); });
    idle_--;
    if (jobs_.empty()) break;  // idle too long, or closing
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  exited_.push_back(id);
  exit_cv_.notify_all();
}

void TaskPool::Reap() {
  std::unique_lock lk(mu_);
  for (;;) {
    exit_cv_.wait(lk, [&] { return !exited_.empty() || (stop_ && workers_.empty()); });
    if (exited_.empty()) return;
    std::vector<Task> ended;
    for (auto id : exited_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      ended.push_back(std::move(it->second));
      workers_.erase(it);
    }
    exited_.clear();
    lk.unlock();
    ended.clear();  // joins; each has already left its loop
    lk.lock();
  }
}

void TaskPool::Close() {
  {
    std::lock_guard lk(mu_);
    if (stop_ && !reaper_.Joinable()) return;
    stop_ = true;
  }
  job_cv_.notify_all();
  exit_cv_.notify_all();
  // Workers finish their current job, then leave; the reaper joins them and ends once none
  // is left.
  if (reaper_.Joinable()) reaper_.Join();
}

}  // namespace userspace
