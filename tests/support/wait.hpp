#pragma once
// Bounded waits for what other threads or processes bring about.
#include <chrono>
#include <thread>

namespace testsupport {

// Polls `cond` until it holds or `limit` has passed; one last look after the limit, so a
// slow machine that got there just in time still passes.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace testsupport
