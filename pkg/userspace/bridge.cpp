#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/userspace/conn.hpp"
#include "pkg/userspace/pool.hpp"
#include "pkg/userspace/task.hpp"

namespace userspace {

namespace {

// 16 KiB per direction keeps thousands of idle bridges cheap and still moves bulk data in
// few system calls.
constexpr size_t kCopyBuffer = 16 * 1024;

// How one direction ended: its source ran dry (or failed), or its destination refused a
// write because that side has gone away.
enum class End { Read, Write };

End pump(rt::Stream& dst, rt::Stream& src) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto n = src.read(rt::Bytes(buf.get(), kCopyBuffer));
    if (!n) return End::Read;
    if (!dst.write(rt::CBytes(buf.get(), *n))) return End::Write;
  }
}

// A peer that hangs up often has its last bytes ("bye", an error page) still in flight the
// other way; a write towards it fails first. Closing both sides at that moment would throw
// those bytes away, so a direction that ended on a write gives the other one a bounded
// moment to deliver them and end by itself.
constexpr auto kDrainGrace = std::chrono::seconds(2);

struct Ends {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;  // directions whose copy has stopped
  int done = 0;   // directions that will not touch the streams again

  void finish(End how, rt::Stream& a, rt::Stream& b) {
    {
      std::unique_lock lk(mu);
      ended++;
      cv.notify_all();
      if (how == End::Write) cv.wait_for(lk, kDrainGrace, [&] { return ended == 2; });
    }
    a.close();
    b.close();
    std::lock_guard lk(mu);
    done++;
    cv.notify_all();
  }
  // The streams belong to the caller: return only once neither direction uses them.
  void waitBoth() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done == 2; });
  }
};

}  // namespace

void bridge(rt::Stream& a, rt::Stream& b) {
  // Whichever direction ends first closes both streams, which wakes the other copy.
  auto e = std::make_shared<Ends>();
  auto other = Task::start([&a, &b, e] { e->finish(pump(a, b), a, b); });
  if (!other) {
    a.close();
    b.close();
    return;
  }
  e->finish(pump(b, a), a, b);
  other->join();
}

void bridge(rt::Stream& a, rt::Stream& b, TaskPool* pool) {
  if (!pool) return bridge(a, b);
  // Shared, so the worker's last touch of it never outlives this frame.
  auto e = std::make_shared<Ends>();
  auto started = pool->run([&a, &b, e] { e->finish(pump(a, b), a, b); });
  if (!started) {
    a.close();
    b.close();
    return;
  }
  e->finish(pump(b, a), a, b);
  e->waitBoth();
}

}  // namespace userspace
