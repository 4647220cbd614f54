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

void pump(rt::Stream& dst, rt::Stream& src) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto n = src.read(rt::Bytes(buf.get(), kCopyBuffer));
    if (!n) return;
    if (!dst.write(rt::CBytes(buf.get(), *n))) return;
  }
}

}  // namespace

void bridge(rt::Stream& a, rt::Stream& b) {
  // Whichever direction ends first closes both streams, which wakes the other copy.
  auto other = Task::start([&] {
    pump(a, b);
    a.close();
    b.close();
  });
  if (!other) {
    a.close();
    b.close();
    return;
  }
  pump(b, a);
  a.close();
  b.close();
  other->join();
}

void bridge(rt::Stream& a, rt::Stream& b, TaskPool* pool) {
  if (!pool) return bridge(a, b);
  // Shared, so the worker's last touch of it never outlives this frame.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  auto started = pool->run([&a, &b, d] {
    pump(a, b);
    a.close();
    b.close();
    std::lock_guard lk(d->mu);
    d->done = true;
    d->cv.notify_all();
  });
  if (!started) {
    a.close();
    b.close();
    return;
  }
  pump(b, a);
  a.close();
  b.close();
  std::unique_lock lk(d->mu);
  d->cv.wait(lk, [&] { return d->done; });
}

}  // namespace userspace
