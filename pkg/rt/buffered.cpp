/*
 * Buffered reading over a Stream that is either owned or borrowed. Between r_ and w_ lies the
 * unread part of buf_, and fill reloads it from the start only once it is empty. Reads, peek and
 * read_line all consume from that window.
 */
#include "pkg/rt/buffered.hpp"

#include <algorithm>
#include <cstring>

namespace rt {

const Error ErrLineTooLong("line too long");

BufferedStream::BufferedStream(StreamPtr s, size_t size)
    : owned_(std::move(s)), s_(owned_.get()), buf_(std::max<size_t>(size, 16)) {}

BufferedStream::BufferedStream(Stream& s, size_t size) : s_(&s), buf_(std::max<size_t>(size, 16)) {}

Result<> BufferedStream::fill() {
  // Reset before reading, so a failed read leaves an empty buffer rather than stale bytes.
  r_ = w_ = 0;
  auto n = s_->read(Bytes(buf_));
  if (!n) return fail(n.error());
  w_ = *n;
  return {};
}

Result<size_t> BufferedStream::read(Bytes out) {
  if (out.empty()) return size_t{0};
  if (r_ == w_) {
    // A read at least as large as the buffer skips it, saving a copy.
    if (out.size() >= buf_.size()) return s_->read(out);
    if (auto f = fill(); !f) return fail(f.error());
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

Result<size_t> BufferedStream::read_available(Bytes out) {
  // Never refills: with nothing buffered, the call goes straight to the stream.
  if (r_ == w_) return s_->read_available(out);
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

Result<uint8_t> BufferedStream::peek() {
  if (r_ == w_) {
    if (auto f = fill(); !f) return fail(f.error());
  }
  return buf_[r_];
}

Result<std::string> BufferedStream::read_line(size_t max) {
  std::string line;
  for (;;) {
    const uint8_t* start = buf_.data() + r_;
    auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', w_ - r_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : w_ - r_;
    // max counts the newline: with max 4, "abcd\n" takes 5 bytes and fails.
    if (line.size() + take > max) return fail(Error(fmt::format("line longer than {} bytes", max), ErrLineTooLong));
    line.append(reinterpret_cast<const char*>(start), take);
    r_ += take;
    if (nl) return line;
    if (auto f = fill(); !f) {
      // EOF after a partial line is unexpected; EOF with nothing read passes through unchanged.
      if (is(f.error(), ErrEOF) && !line.empty()) return fail(ErrUnexpectedEOF);
      return fail(f.error());
    }
  }
}

}  // namespace rt
