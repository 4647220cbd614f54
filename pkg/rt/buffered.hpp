#pragma once
// A read buffer in front of a stream. Protocol heads (an HTTP request, a proxy's reply, a
// tunnel handshake) are read line by line, and whatever arrived with them in the same read
// stays here for the reader that comes next, so no byte is lost at the hand-over.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/rt/stream.hpp"

namespace rt {

// A line grew past the limit given to read_line.
extern const Error ErrLineTooLong;

// Reads go through the buffer; writes, close, deadlines and addresses go straight to the
// stream underneath. One reader at a time; writers and close may be on other threads as the
// underlying stream allows.
class BufferedStream : public Stream {
 public:
  explicit BufferedStream(StreamPtr s, size_t size = 4096);
  // Borrows `s`, which must outlive this object.
  explicit BufferedStream(Stream& s, size_t size = 4096);

  // Buffered bytes first; a read of at least the buffer's size with nothing buffered goes
  // straight to the stream, so bulk data is not copied twice.
  Result<size_t> read(Bytes buf) override;
  // Buffered bytes first, then whatever the stream underneath has ready.
  Result<size_t> read_available(Bytes buf) override;
  Result<size_t> write(CBytes buf) override { return s_->write(buf); }
  using Stream::write;
  void close() override { s_->close(); }
  void set_read_deadline(std::optional<TimePoint> t) override { s_->set_read_deadline(t); }
  void set_write_deadline(std::optional<TimePoint> t) override { s_->set_write_deadline(t); }
  std::string local_address() const override { return s_->local_address(); }
  std::string remote_address() const override { return s_->remote_address(); }

  // One line including its '\n', at most `max` bytes long. ErrEOF when the stream ends before
  // the first byte, ErrUnexpectedEOF when it ends inside a line, an error that is
  // ErrLineTooLong when no '\n' comes within `max` bytes (the stream is then of no further use).
  Result<std::string> read_line(size_t max);
  // The next byte, left in the buffer.
  Result<uint8_t> peek();
  // Bytes read from the stream and not taken yet.
  std::span<const uint8_t> buffered() const { return {buf_.data() + r_, w_ - r_}; }

 private:
  // Called only once everything buffered has been taken.
  Result<> fill();
  StreamPtr owned_;
  Stream* s_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

}  // namespace rt
