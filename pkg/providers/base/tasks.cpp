#include "pkg/providers/base/tasks.hpp"

#include <pthread.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace providers::base {

namespace {

class Tasks {
 public:
  ~Tasks() {
    // Whatever still runs at exit is joined here; a task that has been told to end finishes
    // within its own bounded teardown.
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    for (auto& t : all) t.Thread.join();
  }

  void Spawn(std::string name, std::function<void()> fn) {
    std::list<Task> finished;
    {
      std::lock_guard lk(mu_);
      TakeFinished(finished);
      auto it = tasks_.emplace(tasks_.end());
      // The task marks itself done under the lock, so never before `Thread` is set.
      it->Thread = std::thread([this, it, name = std::move(name), fn = std::move(fn)]() mutable {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        fn();
        fn = nullptr;  // what the task held goes before it counts as done
        std::lock_guard lk(mu_);
        it->Done = true;
        cv_.notify_all();
      });
    }
    // A finished thread is past its last step; joining it waits for nothing.
    for (auto& t : finished) t.Thread.join();
  }

  bool Wait(rt::TimePoint deadline) {
    std::list<Task> finished;
    bool all_done;
    {
      std::unique_lock lk(mu_);
      all_done = cv_.wait_until(lk, deadline, [&] { return CountRunning() == 0; });
      TakeFinished(finished);
    }
    for (auto& t : finished) t.Thread.join();
    return all_done;
  }

  size_t Running() {
    std::lock_guard lk(mu_);
    return CountRunning();
  }

 private:
  struct Task {
    std::thread Thread;
    bool Done = false;
  };

  // Under mu_.
  void TakeFinished(std::list<Task>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->Done) out.splice(out.end(), tasks_, it);
      it = next;
    }
  }
  size_t CountRunning() const {
    size_t n = 0;
    for (auto& t : tasks_) n += t.Done ? 0 : 1;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
};

Tasks& AllTasks() {
  static Tasks t;
  return t;
}

}  // namespace

void SpawnTask(std::string name, std::function<void()> fn) { AllTasks().Spawn(std::move(name), std::move(fn)); }

bool WaitTasks(rt::TimePoint deadline) { return AllTasks().Wait(deadline); }

size_t RunningTasks() { return AllTasks().Running(); }

}  // namespace providers::base
