/*
 * Encodes and decodes tunnel frames. AppendFrame writes the four-byte header and the payload onto
 * a byte vector, and ReadFrame takes one frame off a stream. StartsWithWholeFrame tells from
 * buffered bytes whether ReadFrame can finish without waiting.
 */
#include "tools/gatesim/h3c/frame.hpp"

namespace tools::gatesim::h3c::frame {

namespace {

// Big-endian length from header bytes 2 and 3; e.g. 0x01, 0x2c gives 300. The caller must supply
// at least four bytes.
size_t LengthOf(std::span<const uint8_t> header) { return size_t(header[2]) << 8 | header[3]; }

}  // namespace

bool AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  if (payload.size() > MaxPayload) return false;
  const uint8_t header[HeaderSize] = {type, subtype, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  out.insert(out.end(), header, header + HeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

rt::Result<Frame> ReadFrame(rt::Stream& s) {
  uint8_t header[HeaderSize];
  if (auto r = rt::read_full(s, rt::Bytes(header, HeaderSize)); !r) {
    // A clean end between frames passes ErrEOF through unwrapped so callers can still match it.
    if (rt::is(r.error(), rt::ErrEOF)) return rt::fail(r.error());
    return rt::fail(rt::wrap(r.error(), "frame header"));
  }
  Frame f{header[0], header[1], std::vector<uint8_t>(LengthOf(header))};
  if (!f.Payload.empty()) {
    if (auto r = rt::read_full(s, rt::Bytes(f.Payload)); !r)
      return rt::fail(rt::wrap(r.error(), "frame payload ({} bytes, type {})", f.Payload.size(), f.Type));
  }
  return f;
}

bool StartsWithWholeFrame(std::span<const uint8_t> b) {
  // The size check runs first so that LengthOf never reads past a short buffer.
  return b.size() >= HeaderSize && b.size() >= HeaderSize + LengthOf(b);
}

}  // namespace tools::gatesim::h3c::frame
