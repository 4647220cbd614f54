#pragma once
// One byte-stream interface for TCP, TLS, pipes and in-process stack connections, so that
// codecs, proxies and bridges do not care what carries the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace rt {

using Bytes = std::span<uint8_t>;
using CBytes = std::span<const uint8_t>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF at the end, ErrTimeout past the read deadline,
  // ErrClosed after close().
  virtual Result<size_t> read(Bytes buf) = 0;
  // Reads only what has already arrived, without waiting: 0 when nothing has, or when the
  // stream cannot tell; fails as read does. Lets a reader gather a burst into one batch.
  virtual Result<size_t> read_available(Bytes) { return size_t{0}; }
  // Writes all of buf or fails.
  virtual Result<size_t> write(CBytes buf) = 0;
  // Safe to call from another thread to wake a blocked read or write; idempotent.
  virtual void close() = 0;
  // nullopt clears the deadline.
  virtual void set_read_deadline(std::optional<TimePoint> t) = 0;
  virtual void set_write_deadline(std::optional<TimePoint> t) = 0;
  void set_deadline(std::optional<TimePoint> t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }
  virtual std::string local_address() const { return {}; }
  virtual std::string remote_address() const { return {}; }

  Result<size_t> write(std::string_view s) { return write(CBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
};

using StreamPtr = std::unique_ptr<Stream>;

// Fills buf completely; ErrEOF when the stream ends before the first byte, an
// "unexpected EOF" error when it ends part way.
Result<> read_full(Stream& s, Bytes buf);
extern const Error ErrUnexpectedEOF;

// Copies until src ends; returns the bytes copied. End of stream is success.
Result<uint64_t> copy(Stream& dst, Stream& src, size_t bufsize = 32 * 1024);

}  // namespace rt
