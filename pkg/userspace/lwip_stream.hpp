#pragma once
// Byte streams and datagram exchanges over the in-process stack. The stack's callbacks run
// under its core lock (on the engine's loop, which feeds it the tunnel's packets, or on
// the stack's timer thread). A task on the loop is woken through the loop, at most one
// queued wake per connection; a blocking caller waits on the connection's condition
// variable.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/async_stream.hpp"
#include "pkg/userspace/loop.hpp"
#include "pkg/userspace/stack.hpp"

namespace userspace {

struct TcpConn;

// A TCP connection in the stack as an rt::Stream. Reads come from a queue the stack fills
// and open the receive window only as the application consumes (flow control); writes
// wait for send-buffer space. Nagle is off: small writes go out at once.
class LwipStream : public rt::Stream {
 public:
  explicit LwipStream(std::shared_ptr<TcpConn> c);
  ~LwipStream() override;
  rt::Result<size_t> read(rt::Bytes buf) override;
  rt::Result<size_t> write(rt::CBytes buf) override;
  using rt::Stream::write;
  void close() override;
  void set_read_deadline(std::optional<rt::TimePoint> t) override;
  void set_write_deadline(std::optional<rt::TimePoint> t) override;
  std::string local_address() const override;
  std::string remote_address() const override;

 private:
  std::shared_ptr<TcpConn> c_;
};

// Opens a TCP connection from an automatically chosen local port of `nif` to ip:port,
// bounded by ctx (cancellation and deadline).
rt::Result<std::unique_ptr<LwipStream>> DialTcp(Netif& nif, const rt::Context& ctx, const rt::IP& ip, uint16_t port);

// The same for a task on `loop`: the connection's events wake the task through the loop,
// and the stream it returns is used on the loop only.
Awaitable<rt::Result<AsyncStreamPtr>> DialTcpAsync(Netif& nif, Loop& loop, const rt::Context& ctx, const rt::IP& ip,
                                                   uint16_t port);

// Sends one datagram from an automatically chosen local port of `nif` to ip:port and waits,
// as a task on `loop`, for one datagram back from that address until `deadline` or the end
// of ctx. At most `max_len` bytes of the reply are kept.
Awaitable<rt::Result<std::vector<uint8_t>>> ExchangeUdpAsync(Netif& nif, Loop& loop, const rt::Context& ctx,
                                                             const rt::IP& ip, uint16_t port, std::span<const uint8_t> msg,
                                                             rt::TimePoint deadline, size_t max_len = 1500);

}  // namespace userspace
