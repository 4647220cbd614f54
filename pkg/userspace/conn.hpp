#pragma once
// Connection helpers shared by the proxy servers, the forward client and the routed dial.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"

namespace userspace {

// A connection with a read buffer in front of it: bytes already read ahead (the sniffed
// first byte, or what a proxy sent right after its reply head) are delivered first.
// Writes, close, deadlines and addresses go straight to the connection.
class bufferedConn : public rt::Stream {
 public:
  explicit bufferedConn(rt::StreamPtr conn, size_t size = 4096);
  // A connection whose first bytes are `ahead`.
  bufferedConn(rt::StreamPtr conn, std::string_view ahead, size_t size = 4096);

  // Makes sure one byte is buffered and returns it without consuming it.
  rt::Result<uint8_t> peek();
  // Reads through the next '\n' (included). Fails when the line grows past `limit`.
  rt::Result<std::string> read_line(size_t limit);
  // Hands out the bytes read ahead and not consumed yet.
  std::string take_buffered();
  size_t buffered() const { return w_ - r_; }

  rt::Result<size_t> read(rt::Bytes buf) override;
  rt::Result<size_t> write(rt::CBytes buf) override { return conn_->write(buf); }
  using rt::Stream::write;
  void close() override { conn_->close(); }
  void set_read_deadline(std::optional<rt::TimePoint> t) override { conn_->set_read_deadline(t); }
  void set_write_deadline(std::optional<rt::TimePoint> t) override { conn_->set_write_deadline(t); }
  std::string local_address() const override { return conn_->local_address(); }
  std::string remote_address() const override { return conn_->remote_address(); }

 private:
  rt::Result<> fill();
  rt::StreamPtr conn_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

// Closes a stream when a context ends. Unlike a bare on_cancel callback it never touches
// the stream after this guard is gone, even when the cancel races with the destruction.
class CloseOnCancel {
 public:
  CloseOnCancel(const rt::Context& ctx, rt::Stream& s);
  ~CloseOnCancel();
  CloseOnCancel(const CloseOnCancel&) = delete;
  CloseOnCancel& operator=(const CloseOnCancel&) = delete;

 private:
  struct Slot {
    std::mutex mu;
    rt::Stream* s;
  };
  std::shared_ptr<Slot> slot_;
  rt::CancelRegistration reg_;
};

// Copies bytes both ways until either direction ends (end of stream or error), then closes
// both connections and returns once both copies have stopped. There is no half-close.
void bridge(rt::Stream& a, rt::Stream& b);
// The same, with the second direction run by `pool` (a new thread when pool is null).
class TaskPool;
void bridge(rt::Stream& a, rt::Stream& b, TaskPool* pool);

}  // namespace userspace
