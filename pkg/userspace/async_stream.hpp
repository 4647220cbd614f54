#pragma once
// Byte streams for tasks on the engine's loop: the local clients' sockets, connections
// through the stack and straight out of the host, and an adapter over the blocking
// rt::Stream for what still blocks (callers' own dial functions, a fallback proxy).
#include <utility>  // Boost 1.74 headers use std::exchange without including it

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/loop.hpp"

namespace userspace {

// Used by one task at a time for reading and one for writing, on the loop's thread.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // At least one byte; ErrEOF at the end, ErrClosed once Close was called.
  virtual Awaitable<rt::Result<size_t>> ReadSome(rt::Bytes buf) = 0;
  virtual Awaitable<rt::Result<>> WriteAll(rt::CBytes buf) = 0;
  // Returns once a ReadSome would not wait (data, end or error), so that an idle reader
  // need not hold a buffer. A stream that cannot tell returns at once.
  virtual Awaitable<> WaitReadable() = 0;
  // Ends the connection and wakes the reader and writer. Idempotent.
  virtual void Close() = 0;
};

using AsyncStreamPtr = std::unique_ptr<AsyncStream>;

// A dial for tasks on the loop; ctx ends it early (from any thread).
using AsyncDialFunc =
    std::function<Awaitable<rt::Result<AsyncStreamPtr>>(const rt::Context& ctx, const std::string& host, uint16_t port)>;

// A kernel socket on the loop.
class SocketStream final : public AsyncStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  Awaitable<rt::Result<size_t>> ReadSome(rt::Bytes buf) override;
  Awaitable<rt::Result<>> WriteAll(rt::CBytes buf) override;
  Awaitable<> WaitReadable() override;
  void Close() override;
  asio::ip::tcp::socket& Socket() { return s_; }

 private:
  std::optional<rt::Result<size_t>> TryRead(rt::Bytes buf);
  asio::ip::tcp::socket s_;
};

// A blocking stream driven from the loop: each read and write runs on a worker of `pool`.
// Close closes the stream at once, which wakes a worker blocked on it.
class ThreadedStream final : public AsyncStream {
 public:
  ThreadedStream(Loop& loop, TaskPool& pool, rt::StreamPtr s) : loop_(loop), pool_(pool), s_(std::move(s)) {}
  ~ThreadedStream() override { s_->close(); }
  Awaitable<rt::Result<size_t>> ReadSome(rt::Bytes buf) override;
  Awaitable<rt::Result<>> WriteAll(rt::CBytes buf) override;
  Awaitable<> WaitReadable() override { co_return; }
  void Close() override { s_->close(); }

 private:
  Loop& loop_;
  TaskPool& pool_;
  std::shared_ptr<rt::Stream> s_;
};

// A TCP connection from the host straight to host:port (names through the host's
// resolver), bounded by ctx and by `timeout`; the errors read as the blocking dial's do.
Awaitable<rt::Result<AsyncStreamPtr>> DialSocketAsync(Loop& loop, const rt::Context& ctx, std::string host, uint16_t port,
                                                      rt::Duration timeout);

// A blocking dial function for tasks on the loop: the dial runs on a worker of `pool`, the
// connection then as a ThreadedStream.
AsyncDialFunc OffLoopDial(Loop& loop, TaskPool& pool, std::function<rt::Result<rt::StreamPtr>(
                                                          const rt::Context&, const std::string&, uint16_t)> dial);

}  // namespace userspace
