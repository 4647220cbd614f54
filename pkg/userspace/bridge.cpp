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
constexpr size_t CopyBuffer = 16 * 1024;

// How one direction ended: its source ran dry (or failed), or its destination refused a
// write because that side has gone away.
enum class End { Read, Write };

End Pump(rt::Stream& dst, rt::Stream& src) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(CopyBuffer);
  for (;;) {
    auto n = src.read(rt::Bytes(buf.get(), CopyBuffer));
    if (!n) return End::Read;
    if (!dst.write(rt::CBytes(buf.get(), *n))) return End::Write;
  }
}

// A peer that hangs up often has its last bytes ("bye", an error page) still in flight the
// other way; a write towards it fails first. Closing both sides at that moment would throw
// those bytes away, so a direction that ended on a write gives the other one a bounded
// moment to deliver them and end by itself.
constexpr auto DrainGrace = std::chrono::seconds(2);

struct Ends {
  std::mutex Mu;
  std::condition_variable Cv;
  int Ended = 0;  // directions whose copy has stopped
  int Done = 0;   // directions that will not touch the streams again

  void Finish(End how, rt::Stream& a, rt::Stream& b) {
    {
      std::unique_lock lk(Mu);
      Ended++;
      Cv.notify_all();
      if (how == End::Write) Cv.wait_for(lk, DrainGrace, [&] { return Ended == 2; });
    }
    a.close();
    b.close();
    std::lock_guard lk(Mu);
    Done++;
    Cv.notify_all();
  }
  // The streams belong to the caller: return only once neither direction uses them.
  void WaitBoth() {
    std::unique_lock lk(Mu);
    Cv.wait(lk, [&] { return Done == 2; });
  }
};

}  // namespace

void Bridge(rt::Stream& a, rt::Stream& b) {
  // Whichever direction ends first closes both streams, which wakes the other copy.
  auto e = std::make_shared<Ends>();
  auto other = Task::Start([&a, &b, e] { e->Finish(Pump(a, b), a, b); });
  if (!other) {
    a.close();
    b.close();
    return;
  }
  e->Finish(Pump(b, a), a, b);
  other->Join();
}

void Bridge(rt::Stream& a, rt::Stream& b, TaskPool* pool) {
  if (!pool) return Bridge(a, b);
  // Shared, so the worker's last touch of it never outlives this frame.
  auto e = std::make_shared<Ends>();
  auto started = pool->Run([&a, &b, e] { e->Finish(Pump(a, b), a, b); });
  if (!started) {
    a.close();
    b.close();
    return;
  }
  e->Finish(Pump(b, a), a, b);
  e->WaitBoth();
}

}  // namespace userspace
