#pragma once
// What the transport tests share.
#include <algorithm>
#include <string>

#include "pkg/rt/stream.hpp"

namespace vonetest {

// Up to `n` bytes, fewer when the stream ends or fails first.
inline std::string ReadSome(rt::Stream& s, size_t n) {
  std::string out;
  while (out.size() < n) {
    uint8_t buf[256];
    auto r = s.read(rt::Bytes(buf, std::min(sizeof buf, n - out.size())));
    if (!r) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

}  // namespace vonetest
