/*
 * Keeps a fixed buffer with read index r_ and write index w_, refilled from the inner stream, and
 * serves both raw reads and newline-ended lines from it.
 */
#include "tools/gatesim/bufio.hpp"

#include <cstring>

namespace tools::gatesim {

rt::Result<> BufferedStream::fill() {
  if (r_ == w_) r_ = w_ = 0;
  // A full tail is compacted: for example, r_=100 and w_=size moves the size-100 unread bytes to
  // the front, leaving 100 free.
  if (w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = s_->read(rt::Bytes(buf_.data() + w_, buf_.size() - w_));
  if (!n) return rt::fail(n.error());
  w_ += *n;
  return {};
}

rt::Result<size_t> BufferedStream::read(rt::Bytes out) {
  if (out.empty()) return 0;
  if (r_ == w_) {
    // Large reads bypass the buffer: frames of IP packets go straight to their destination.
    if (out.size() >= buf_.size()) return s_->read(out);
    if (auto f = fill(); !f) return rt::fail(f.error());
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

rt::Result<std::string> BufferedStream::read_line(size_t max) {
  std::string line;
  for (;;) {
    auto* start = buf_.data() + r_;
    auto* nl = static_cast<uint8_t*>(std::memchr(start, '\n', w_ - r_));
    // Takes up to and including the newline when one is buffered, otherwise everything buffered,
    // then refills and scans again.
    size_t take = nl ? size_t(nl - start) + 1 : w_ - r_;
    if (line.size() + take > max) return rt::fail(rt::Error("line too long"));
    line.append(reinterpret_cast<const char*>(start), take);
    r_ += take;
    if (nl) return line;
    if (auto f = fill(); !f) {
      // EOF after part of a line was taken counts as unexpected; EOF with nothing read passes
      // through as ErrEOF.
      if (rt::is(f.error(), rt::ErrEOF) && !line.empty()) return rt::fail(rt::ErrUnexpectedEOF);
      return rt::fail(f.error());
    }
  }
}

}  // namespace tools::gatesim
