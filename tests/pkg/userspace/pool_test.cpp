#include "pkg/userspace/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "tools/netlab/netns.hpp"

using namespace std::chrono_literals;

TEST(TaskPool, ReusesIdleWorkersAndCloseWaitsForJobsAndJoinsAll) {
  const size_t threads0 = netlab::ThreadCount();
  std::atomic<int> ran{0};
  {
    userspace::TaskPool pool(1, 10s);
    // One at a time: a job usually finds the idle worker (a new one starts only when the last
    // job's worker has not gone idle yet).
    std::set<std::thread::id> workers;
    for (int i = 0; i < 20; i++) {
      std::promise<std::thread::id> who;
      auto f = who.get_future();
      ASSERT_TRUE(pool.Run([&] {
        ran++;
        who.set_value(std::this_thread::get_id());
      }));
      workers.insert(f.get());
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_LT(workers.size(), 10u);
    for (int k = 0; k < 300 && netlab::ThreadCount() > threads0 + 2; k++) std::this_thread::sleep_for(10ms);
    EXPECT_LE(netlab::ThreadCount(), threads0 + 2);  // one idle worker and the reaper

    // Many at once: more workers start; past the idle cap they end and are joined.
    std::atomic<bool> go{false};
    for (int i = 0; i < 30; i++)
      ASSERT_TRUE(pool.Run([&] {
        while (!go) std::this_thread::sleep_for(1ms);
        ran++;
      }));
    EXPECT_GE(netlab::ThreadCount(), threads0 + 30);
    go = true;
    for (int k = 0; k < 300 && netlab::ThreadCount() > threads0 + 2; k++) std::this_thread::sleep_for(10ms);
    EXPECT_LE(netlab::ThreadCount(), threads0 + 2);  // past the idle cap they ended

    // A job still running when the pool closes is waited for.
    ASSERT_TRUE(pool.Run([&] {
      std::this_thread::sleep_for(100ms);
      ran++;
    }));
    pool.Close();
    EXPECT_EQ(ran.load(), 51);
    EXPECT_FALSE(pool.Run([] {}));  // closed
  }
  EXPECT_EQ(netlab::ThreadCount(), threads0);
}
