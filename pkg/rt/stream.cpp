/*
 * Loops over any Stream: read_full repeats read until buf is full, and copy moves chunks from src
 * to dst until src ends.
 */
#include "pkg/rt/stream.hpp"

#include <vector>

namespace rt {

const Error ErrUnexpectedEOF("unexpected EOF");

Result<> read_full(Stream& s, Bytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.read(buf.subspan(got));
    if (!n) {
      // An end before the first byte stays ErrEOF; an end after some bytes becomes
      // ErrUnexpectedEOF.
      if (is(n.error(), ErrEOF) && got > 0) return fail(ErrUnexpectedEOF);
      return fail(n.error());
    }
    got += *n;
  }
  return {};
}

Result<uint64_t> copy(Stream& dst, Stream& src, size_t bufsize) {
  std::vector<uint8_t> buf(bufsize);
  uint64_t total = 0;
  for (;;) {
    auto n = src.read(buf);
    if (!n) {
      if (is(n.error(), ErrEOF)) return total;
      return fail(n.error());
    }
    auto w = dst.write(CBytes(buf.data(), *n));
    if (!w) return fail(w.error());
    total += *n;
  }
}

}  // namespace rt
