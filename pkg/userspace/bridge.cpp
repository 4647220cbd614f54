#include <memory>

#include "pkg/userspace/conn.hpp"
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

}  // namespace userspace
