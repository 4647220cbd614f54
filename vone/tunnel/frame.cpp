/*
 * Builds and parses tunnel frames. AppendFrame writes one header and payload into a caller's
 * buffer, WriteFrame sends such a buffer in a single write, and ReadFrame pulls whole frames from
 * a stream, stepping over HTTP responses first. Codec decodes the same framing from an in-memory
 * buffer for the pump: it returns the bytes one frame took, or zero when more input is needed. Cut
 * words the error when the stream ends partway through a frame.
 */
#include "vone/tunnel/frame.hpp"

#include <cstring>

#include "vone/tunnel/skip_http.hpp"

namespace vone::tunnel {

namespace {

// Spans shorter than five bytes never match, so a short leftover is judged as a frame header.
bool IsHTTP(std::span<const uint8_t> b) { return b.size() >= 5 && std::memcmp(b.data(), "HTTP/", 5) == 0; }

}  // namespace

std::vector<uint8_t> Frame::Whole() const {
  std::vector<uint8_t> out(HeaderSize + Payload.size());
  PutBe32(out.data(), Header.Magic);
  PutBe32(out.data() + 4, Header.Type);
  PutBe32(out.data() + 8, Header.Length);
  PutBe32(out.data() + 12, Header.Reserved);
  if (!Payload.empty()) std::memcpy(out.data() + HeaderSize, Payload.data(), Payload.size());
  return out;
}

Header DecodeHeader(std::span<const uint8_t, HeaderSize> b) {
  return {GetBe32(b.data()), GetBe32(b.data() + 4), GetBe32(b.data() + 8), GetBe32(b.data() + 12)};
}

rt::Result<> AppendFrame(std::vector<uint8_t>& out, uint32_t type, std::span<const uint8_t> payload) {
  // The size is checked before resizing, so a failure leaves `out` as it was.
  if (payload.size() > MaxPayload) return rt::fail(rt::errorf("tunnel: payload too large ({} bytes)", payload.size()));
  const size_t at = out.size();
  out.resize(at + HeaderSize + payload.size());
  uint8_t* p = out.data() + at;
  // Magic and Reserved go out as zero. For example, an empty type-9 frame is 16 bytes, all zero
  // except byte 7, which holds 9.
  std::memset(p, 0, HeaderSize);
  PutBe32(p + 4, type);
  PutBe32(p + 8, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + HeaderSize, payload.data(), payload.size());
  return {};
}

rt::Result<> WriteFrame(rt::Stream& w, uint32_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buf;
  buf.reserve(HeaderSize + payload.size());
  if (auto a = AppendFrame(buf, type, payload); !a) return a;
  if (auto n = w.write(rt::CBytes(buf)); !n) return rt::fail(n.error());
  return {};
}

rt::Result<Frame> ReadFrame(rt::Stream& r, const rt::Logf& logf) {
  uint8_t hdr[HeaderSize];
  for (;;) {
    if (auto e = rt::read_full(r, hdr); !e) return rt::fail(rt::wrap(e.error(), "tunnel: read header"));
    // SkipHTTP gets the 16 bytes already read. After it returns, a fresh header is read and tested
    // again, so several responses in a row are all skipped.
    if (!IsHTTP(hdr)) break;
    if (auto s = SkipHTTP(r, hdr); !s) return rt::fail(s.error());
    rt::logf(logf, "tunnel: skipped a stray HTTP response");
  }
  Frame f;
  f.Header = DecodeHeader(hdr);
  // The length is checked before the payload buffer is sized, so a garbled header cannot cause a
  // huge allocation.
  if (f.Header.Length > MaxPayload)
    return rt::fail(rt::errorf("tunnel: implausible frame length {} (type {})", f.Header.Length, f.Header.Type));
  if (f.Header.Length != 0) {
    f.Payload.resize(f.Header.Length);
    if (auto e = rt::read_full(r, f.Payload); !e)
      return rt::fail(rt::wrap(e.error(), "tunnel: read payload ({} bytes, type {})", f.Header.Length, f.Header.Type));
  }
  return f;
}

rt::Result<> Codec::AppendPacket(std::vector<uint8_t>& out, device::PacketView pkt) {
  return AppendFrame(out, TypeData, pkt);
}

rt::Result<size_t> Codec::Decode(std::span<uint8_t> in, device::FrameView& f) {
  if (in.size() >= 5 && IsHTTP(in)) {
    auto n = HTTPResponseLength(in);
    // An error, or zero meaning the response is not yet complete, is passed back as it is, so the
    // pump waits for more bytes.
    if (!n || *n == 0) return n;
    f = {device::FrameKind::Control, TypeStrayHTTP, 0, in.first(*n)};
    return n;
  }
  if (in.size() < HeaderSize) return size_t{0};
  const Header h = DecodeHeader(in.first<HeaderSize>());
  if (h.Length > MaxPayload) return rt::fail(rt::errorf("tunnel: implausible frame length {} (type {})", h.Length, h.Type));
  // Example: 20 bytes holding a header with Length 8 need 24, so Decode returns 0 until four more
  // bytes arrive.
  if (in.size() - HeaderSize < h.Length) return size_t{0};
  f = {h.Type == TypeData ? device::FrameKind::Packet : device::FrameKind::Control, h.Type, 0,
       in.subspan(HeaderSize, h.Length)};
  return HeaderSize + h.Length;
}

rt::Error Codec::Cut(const rt::Error& err, std::span<const uint8_t> rest) const {
  // A leftover shorter than a header, or the start of an HTTP response, is a cut header. Otherwise
  // the header is whole, and its length and type name the payload that was cut.
  if (rest.size() < HeaderSize || IsHTTP(rest)) return rt::wrap(CutShort(err, rest.size(), HeaderSize), "tunnel: read header");
  const Header h = DecodeHeader(rest.first<HeaderSize>());
  return rt::wrap(CutShort(err, rest.size(), HeaderSize), "tunnel: read payload ({} bytes, type {})", h.Length, h.Type);
}

}  // namespace vone::tunnel
