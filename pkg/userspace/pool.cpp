#include "pkg/userspace/pool.hpp"

namespace userspace {

TaskPool::TaskPool(size_t maxIdle, std::chrono::milliseconds idleFor) : maxIdle_(maxIdle), idleFor_(idleFor) {}

TaskPool::~TaskPool() { close(); }

rt::Result<> TaskPool::run(std::move_only_function<void()> fn) {
  std::unique_lock lk(mu_);
  if (stop_) return rt::fail(rt::ErrClosed);
  if (!reaper_.joinable()) {
    auto r = Task::start([this] { reap(); });
    if (!r) return rt::fail(r.error());
    reaper_ = std::move(*r);
  }
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(fn));
    lk.unlock();
    jobCv_.notify_one();
    return {};
  }
  uint64_t id = nextId_++;
  auto t = Task::start([this, id, job = std::move(fn)]() mutable { work(id, std::move(job)); });
  if (!t) return rt::fail(t.error());
  workers_.emplace(id, std::move(*t));
  return {};
}

void TaskPool::work(uint64_t id, std::move_only_function<void()> job) {
  std::unique_lock lk(mu_);
  for (;;) {
    lk.unlock();
    job();
    job = nullptr;  // whatever the job captured goes now, not when the next one comes
    lk.lock();
    if (stop_ || idle_ >= maxIdle_) break;
    idle_++;
    jobCv_.wait_for(lk, idleFor_, [&] { return stop_ || !jobs_.empty(); });
    idle_--;
    if (jobs_.empty()) break;  // idle too long, or closing
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  exited_.push_back(id);
  exitCv_.notify_all();
}

void TaskPool::reap() {
  std::unique_lock lk(mu_);
  for (;;) {
    exitCv_.wait(lk, [&] { return !exited_.empty() || (stop_ && workers_.empty()); });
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

void TaskPool::close() {
  {
    std::lock_guard lk(mu_);
    if (stop_ && !reaper_.joinable()) return;
    stop_ = true;
  }
  jobCv_.notify_all();
  exitCv_.notify_all();
  // Workers finish their current job, then leave; the reaper joins them and ends once none
  // is left.
  if (reaper_.joinable()) reaper_.join();
}

}  // namespace userspace
