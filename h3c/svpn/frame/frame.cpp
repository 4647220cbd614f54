/*
 * Encodes and decodes SVPN frames in two forms: whole frames read from or written to a stream, and
 * the in-buffer codec for the shared pump, which decodes a frame in place and reports how many
 * bytes it took. Both use the same 4-byte header with a big-endian length. AppendFrame is the one
 * encoder, and WriteFrame and the codec's AppendPacket both go through it.
 */
#include "h3c/svpn/frame/frame.hpp"

#include <cstring>

namespace h3c::svpn::frame {

rt::Result<Frame> ReadFrame(rt::Stream& r) {
  uint8_t hdr[HeaderSize];
  if (auto e = rt::read_full(r, hdr); !e) return rt::fail(rt::wrap(e.error(), "frame: read header"));
  Frame f;
  f.Header.Type = hdr[0];
  f.Header.Subtype = hdr[1];
  // Big-endian: bytes 0x01 0x2C give a length of 300.
  f.Header.Length = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  // A zero-length frame reads nothing past its header.
  if (f.Header.Length != 0) {
    f.Payload.resize(f.Header.Length);
    if (auto e = rt::read_full(r, f.Payload); !e)
      return rt::fail(rt::wrap(e.error(), "frame: read payload ({} bytes, type {})", f.Header.Length, f.Header.Type));
  }
  return f;
}

namespace {

Header HeaderAt(const uint8_t* p) { return {p[0], p[1], static_cast<uint16_t>(p[2] << 8 | p[3])}; }

}  // namespace

rt::Result<> Codec::AppendPacket(std::vector<uint8_t>& out, device::PacketView pkt) {
  return AppendFrame(out, TypePacket, SubtypePacket, pkt);
}

rt::Result<size_t> Codec::Decode(std::span<uint8_t> in, device::FrameView& f) {
  // Returning 0 means more bytes are needed and nothing is consumed. Example: 6 bytes whose header
  // says 4 bytes of payload leave only 2, so Decode waits.
  if (in.size() < HeaderSize) return size_t{0};
  const Header h = HeaderAt(in.data());
  // The subtraction cannot underflow because the size check above has already passed.
  if (in.size() - HeaderSize < h.Length) return size_t{0};
  f.Kind = h.Type == TypePacket ? device::FrameKind::Packet : device::FrameKind::Control;
  f.Type = h.Type;
  f.Subtype = h.Subtype;
  // The payload is a view into in and stays valid only while that buffer is unchanged.
  f.Payload = in.subspan(HeaderSize, h.Length);
  return HeaderSize + h.Length;
}

rt::Error Codec::Cut(const rt::Error& err, std::span<const uint8_t> rest) const {
  if (rest.size() < HeaderSize) return rt::wrap(CutShort(err, rest.size(), HeaderSize), "frame: read header");
  const Header h = HeaderAt(rest.data());
  return rt::wrap(CutShort(err, rest.size(), HeaderSize), "frame: read payload ({} bytes, type {})", h.Length, h.Type);
}

rt::Result<> AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  // The check comes before out grows, so a failure leaves out as it was.
  if (payload.size() > MaxPayload) return rt::fail(rt::errorf("frame: payload too large ({} bytes)", payload.size()));
  size_t at = out.size();
  out.resize(at + HeaderSize + payload.size());
  uint8_t* p = out.data() + at;
  p[0] = type;
  p[1] = subtype;
  // Example: a 300-byte payload writes 0x01 then 0x2C.
  p[2] = static_cast<uint8_t>(payload.size() >> 8);
  p[3] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(p + HeaderSize, payload.data(), payload.size());
  return {};
}

rt::Result<> WriteFrame(rt::Stream& w, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  // The frame is built whole in its own buffer so that a single write carries it.
  std::vector<uint8_t> buf;
  if (auto a = AppendFrame(buf, type, subtype, payload); !a) return a;
  if (auto n = w.write(rt::CBytes(buf)); !n) return rt::fail(n.error());
  return {};
}

}  // namespace h3c::svpn::frame
