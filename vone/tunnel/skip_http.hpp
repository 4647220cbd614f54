#pragma once
// Steps over an HTTP response that the gateway put where a frame header belongs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/rt/stream.hpp"

namespace vone::tunnel {

// Longest response head accepted before its blank line.
inline constexpr size_t MaxHTTPHead = 65536;

// `head` holds the bytes already read ("HTTP/..."); reads the rest of the response head and
// as many body bytes as its Content-Length says, so that the next read starts at what
// follows. Fails with "tunnel: HTTP response header too large" when no blank line comes
// within 65536 bytes; read errors are returned as they are.
rt::Result<> SkipHTTP(rt::Stream& r, std::span<const uint8_t> head);

// As SkipHTTP, on bytes already received that begin with "HTTP/": the length of the whole
// response, head and body, or 0 when it has not all arrived. Fails as SkipHTTP does, and
// with "tunnel: stray HTTP response body too large (%d bytes)" for a body that would not
// fit a receive buffer.
rt::Result<size_t> HTTPResponseLength(std::span<const uint8_t> bytes);

}  // namespace vone::tunnel
