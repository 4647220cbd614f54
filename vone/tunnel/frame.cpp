#include "vone/tunnel/frame.hpp"

#include <cstring>

#include "vone/tunnel/skip_http.hpp"

namespace vone::tunnel {

namespace {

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
  if (payload.size() > MaxPayload) return rt::fail(rt::errorf("tunnel: payload too large ({} bytes)", payload.size()));
  const size_t at = out.size();
  out.resize(at + HeaderSize + payload.size());
  uint8_t* p = out.data() + at;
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
    if (!IsHTTP(hdr)) break;
    if (auto s = SkipHTTP(r, hdr); !s) return rt::fail(s.error());
    rt::logf(logf, "tunnel: skipped a stray HTTP response");
  }
  Frame f;
  f.Header = DecodeHeader(hdr);
  if (f.Header.Length > MaxPayload)
    return rt::fail(rt::errorf("tunnel: implausible frame length {} (type {})", f.Header.Length, f.Header.Type));
  if (f.Header.Length != 0) {
    f.Payload.resize(f.Header.Length);
    if (auto e = rt::read_full(r, f.Payload); !e)
      return rt::fail(rt::wrap(e.error(), "tunnel: read payload ({} bytes, type {})", f.Header.Length, f.Header.Type));
  }
  return f;
}

bool HoldsFrame(std::span<const uint8_t> bytes) {
  if (bytes.size() < HeaderSize || IsHTTP(bytes)) return false;
  const uint32_t len = GetBe32(bytes.data() + 8);
  return len <= MaxPayload && bytes.size() - HeaderSize >= len;
}

}  // namespace vone::tunnel
