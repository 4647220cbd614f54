#pragma once
// A read buffer in front of a stream: the HTTP head and the NET_EXTEND header block are read
// line by line, and the frames that follow must see the bytes that arrived with them.
#include <memory>
#include <string>
#include <vector>

#include "pkg/rt/stream.hpp"

namespace tools::gatesim {

class BufferedStream : public rt::Stream {
 public:
  explicit BufferedStream(rt::StreamPtr s, size_t bufsize = 64 * 1024) : s_(std::move(s)), buf_(bufsize) {}
  rt::Result<size_t> read(rt::Bytes out) override;
  rt::Result<size_t> write(rt::CBytes b) override { return s_->write(b); }
  using rt::Stream::write;
  void close() override { s_->close(); }
  void set_read_deadline(std::optional<rt::TimePoint> t) override { s_->set_read_deadline(t); }
  void set_write_deadline(std::optional<rt::TimePoint> t) override { s_->set_write_deadline(t); }
  std::string local_address() const override { return s_->local_address(); }
  std::string remote_address() const override { return s_->remote_address(); }

  // One line including its "\n". ErrEOF when the stream ends before any byte; the error
  // "line too long" past `max` bytes; an unexpected-EOF error for a final line without "\n".
  rt::Result<std::string> read_line(size_t max);
  rt::Stream& inner() { return *s_; }
  // Bytes read from the stream and not yet taken.
  std::span<const uint8_t> buffered() const { return {buf_.data() + r_, w_ - r_}; }

 private:
  rt::Result<> fill();
  rt::StreamPtr s_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace tools::gatesim
