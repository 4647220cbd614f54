#include <utility>  // Boost 1.74 headers use std::exchange without including it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "pkg/userspace/conn.hpp"

namespace userspace {

namespace {

// The first read after a quiet spell takes a small buffer; a read that fills it means
// bulk data, which then moves a whole receive window (64 KiB) per read, in few system calls.
constexpr size_t FirstBuffer = 16 * 1024;
constexpr size_t CopyBuffer = 64 * 1024;

// How one direction ended: its source ran dry (or failed), or its destination refused a
// write because that side has gone away.
enum class End { Read, Write };

// The buffer exists only while bytes flow: a short read has drained the source for now,
// and an idle connection (most of thousands) holds none.
Awaitable<End> Pump(AsyncStream& dst, AsyncStream& src) {
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  for (;;) {
    if (!buf) {
      co_await src.WaitReadable();
      cap = FirstBuffer;
      buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
    }
    auto n = co_await src.ReadSome(rt::Bytes(buf.get(), cap));
    if (!n) co_return End::Read;
    auto w = co_await dst.WriteAll(rt::CBytes(buf.get(), *n));
    if (!w) co_return End::Write;
    if (*n < FirstBuffer) {
      buf.reset();
    } else if (cap < CopyBuffer) {
      cap = CopyBuffer;
      buf = std::make_unique_for_overwrite<uint8_t[]>(cap);
    }
  }
}

// A peer that hangs up often has its last bytes ("bye", an error page) still in flight the
// other way; a write towards it fails first. Closing both sides at that moment would throw
// those bytes away, so a direction that ended on a write gives the other one a bounded
// moment to deliver them and end by itself.
constexpr auto DrainGrace = std::chrono::seconds(2);

struct Ends {
  explicit Ends(asio::io_context::executor_type ex) : Grace(ex), OtherDone(ex) {}
  asio::steady_timer Grace;
  Signal OtherDone;
  int Ended = 0;
  bool OtherFinished = false;
};

Awaitable<> Finish(Ends& e, End how, AsyncStream& a, AsyncStream& b) {
  e.Ended++;
  if (e.Ended == 1 && how == End::Write) {
    e.Grace.expires_after(DrainGrace);
    boost::system::error_code ec;
    co_await e.Grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } else if (e.Ended == 2) {
    e.Grace.cancel();
  }
  a.Close();
  b.Close();
}

}  // namespace

Awaitable<> Bridge(Loop& loop, AsyncStream& a, AsyncStream& b) {
  Ends e(loop.Executor());
  // The second direction is a task of its own on the same loop; this frame outlives it.
  asio::co_spawn(
      loop.Io(), [&]() -> Awaitable<> { co_await Finish(e, co_await Pump(a, b), a, b); },
      [&e](std::exception_ptr) {
        e.OtherFinished = true;
        e.OtherDone.Fire();
      });
  co_await Finish(e, co_await Pump(b, a), a, b);
  while (!e.OtherFinished) co_await e.OtherDone.Wait();
}

}  // namespace userspace
