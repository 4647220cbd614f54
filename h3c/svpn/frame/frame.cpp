#include "h3c/svpn/frame/frame.hpp"

#include <cstring>

namespace h3c::svpn::frame {

rt::Result<Frame> ReadFrame(rt::Stream& r) {
  uint8_t hdr[HeaderSize];
  if (auto e = rt::read_full(r, hdr); !e) return rt::fail(rt::wrap(e.error(), "frame: read header"));
  Frame f;
  f.header.Type = hdr[0];
  f.header.Subtype = hdr[1];
  f.header.Length = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  if (f.header.Length != 0) {
    f.payload.resize(f.header.Length);
    if (auto e = rt::read_full(r, f.payload); !e)
      return rt::fail(rt::wrap(e.error(), "frame: read payload ({} bytes, type {})", f.header.Length, f.header.Type));
  }
  return f;
}

rt::Result<> WriteFrame(rt::Stream& w, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  if (payload.size() > MaxPayload) return rt::fail(rt::errorf("frame: payload too large ({} bytes)", payload.size()));
  std::vector<uint8_t> buf(HeaderSize + payload.size());
  buf[0] = type;
  buf[1] = subtype;
  buf[2] = static_cast<uint8_t>(payload.size() >> 8);
  buf[3] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(buf.data() + HeaderSize, payload.data(), payload.size());
  if (auto n = w.write(rt::CBytes(buf)); !n) return rt::fail(n.error());
  return {};
}

}  // namespace h3c::svpn::frame
