#include "pkg/userspace/async_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace userspace {

namespace {

rt::Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return rt::ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return rt::ErrClosed;
  return rt::Error(ec.message());
}

// Runs one operation of `s` on the loop and waits for its result.
template <class R, class Op>
R OnLoop(Loop& loop, Op op) {
  std::promise<R> done;
  auto result = done.get_future();
  bool posted = loop.Post([&] {
    asio::co_spawn(
        loop.Io(),
        [&]() -> Awaitable<> {
          R r = co_await op();
          done.set_value(std::move(r));
        },
        asio::detached);
  });
  if (!posted) return rt::fail(rt::ErrClosed);
  return result.get();
}

}  // namespace

Awaitable<rt::Result<size_t>> SocketStream::ReadSome(rt::Bytes buf) {
  boost::system::error_code ec;
  size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return rt::fail(SocketError(ec));
  co_return n;
}

Awaitable<rt::Result<>> SocketStream::WriteAll(rt::CBytes buf) {
  boost::system::error_code ec;
  co_await asio::async_write(s_, asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return rt::fail(SocketError(ec));
  co_return rt::Result<>{};
}

Awaitable<> SocketStream::WaitReadable() {
  boost::system::error_code ec;  // a failure shows in the read that follows
  co_await s_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

void SocketStream::Close() {
  boost::system::error_code ec;
  s_.close(ec);
}

// GCC 12 mishandles temporaries with destructors inside a co_await expression (they can be
// destroyed twice), so what the awaited call takes is built as a named local first.

Awaitable<rt::Result<size_t>> ThreadedStream::ReadSome(rt::Bytes buf) {
  auto op = [s = s_, buf] { return s->read(buf); };
  rt::Result<size_t> refused = rt::fail(rt::ErrClosed);
  auto n = co_await OffLoop(loop_, pool_, std::move(op), std::move(refused));
  co_return n;
}

Awaitable<rt::Result<>> ThreadedStream::WriteAll(rt::CBytes buf) {
  auto op = [s = s_, buf] { return s->write(buf); };
  rt::Result<size_t> refused = rt::fail(rt::ErrClosed);
  auto n = co_await OffLoop(loop_, pool_, std::move(op), std::move(refused));
  if (!n) co_return rt::fail(n.error());
  co_return rt::Result<>{};
}

rt::Result<size_t> BlockingStream::read(rt::Bytes buf) {
  return OnLoop<rt::Result<size_t>>(loop_, [&] { return s_.ReadSome(buf); });
}

rt::Result<size_t> BlockingStream::write(rt::CBytes buf) {
  auto r = OnLoop<rt::Result<>>(loop_, [&] { return s_.WriteAll(buf); });
  if (!r) return rt::fail(r.error());
  return buf.size();
}

void BlockingStream::close() {
  if (loop_.InLoop()) return s_.Close();
  std::promise<void> done;
  if (loop_.Post([&] {
        s_.Close();
        done.set_value();
      }))
    done.get_future().wait();
}

AsyncDialFunc OffLoopDial(Loop& loop, TaskPool& pool,
                          std::function<rt::Result<rt::StreamPtr>(const rt::Context&, const std::string&, uint16_t)> dial) {
  return [&loop, &pool, dial = std::move(dial)](const rt::Context& ctx, const std::string& host,
                                                uint16_t port) -> Awaitable<rt::Result<AsyncStreamPtr>> {
    auto op = [&dial, ctx, host, port] { return dial(ctx, host, port); };
    rt::Result<rt::StreamPtr> refused = rt::fail(rt::Error("no worker thread for the dial"));
    auto s = co_await OffLoop(loop, pool, std::move(op), std::move(refused));
    if (!s) co_return rt::fail(s.error());
    co_return AsyncStreamPtr(std::make_unique<ThreadedStream>(loop, pool, std::move(*s)));
  };
}

}  // namespace userspace
