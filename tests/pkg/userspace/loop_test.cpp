// The engine's loop: tasks a handler wakes inside a WakeBatch run before that handler
// returns, not one handler each after the loop's next poll.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/userspace/loop.hpp"

using namespace std::chrono_literals;

namespace {

// Runs fn on the loop and waits for it.
template <class F>
void OnLoop(userspace::Loop& loop, F fn) {
  std::promise<void> done;
  ASSERT_TRUE(loop.Post([&] {
    fn();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace

// A chain of tasks, each waking the next when it runs: started inside a batch, the first
// ones run before the batch ends; the chain is longer than a batch runs by itself, and the
// rest still finishes through the loop. Outside a batch a wake only queues the task.
TEST(LoopWakeBatch, WokenTasksRunBeforeTheBatchEndsAndLongChainsStillFinish) {
  constexpr int k_tasks = 64;
  userspace::Loop loop;
  loop.Start("tw-test-loop");
  std::vector<std::unique_ptr<userspace::Signal>> sigs;
  for (int i = 0; i < k_tasks; i++) sigs.push_back(std::make_unique<userspace::Signal>(loop.Executor()));
  std::vector<int> resumed(k_tasks, 0);  // loop thread only
  std::atomic<int> waiting{0}, finished{0};
  std::promise<void> all_done;

  OnLoop(loop, [&] {
    for (int i = 0; i < k_tasks; i++) {
      auto task = [&, i]() -> userspace::Awaitable<> {
        waiting++;
        co_await sigs[static_cast<size_t>(i)]->Wait();
        resumed[static_cast<size_t>(i)]++;
        if (i + 1 < k_tasks) sigs[static_cast<size_t>(i) + 1]->Fire();
        if (++finished == k_tasks) all_done.set_value();
      };
      boost::asio::co_spawn(loop.Io(), task, boost::asio::detached);
    }
  });
  for (int i = 0; i < 1000 && waiting < k_tasks; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting, k_tasks);

  int during = -1, after = -1;
  OnLoop(loop, [&] {
    {
      userspace::WakeBatch batch(loop);
      sigs[0]->Fire();
      during = resumed[0];
    }
    after = 0;
    for (int r : resumed) after += r;
  });
  EXPECT_EQ(during, 0) << "a task ran inside the handler that woke it, before the batch ended";
  EXPECT_GE(after, 2) << "the woken tasks waited for another turn of the loop";
  EXPECT_LT(after, k_tasks) << "a batch ran an unbounded chain by itself";
  ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  OnLoop(loop, [&] {
    for (int i = 0; i < k_tasks; i++) EXPECT_EQ(resumed[static_cast<size_t>(i)], 1) << "task " << i;
  });
  loop.Stop();
}
