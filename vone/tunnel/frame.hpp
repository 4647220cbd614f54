#pragma once
// VONE tunnel frames: a 16-byte header (magic, type, payload length, reserved; each a
// big-endian 32-bit number) and up to 65521 bytes of payload, back to back on the tunnel's
// TLS stream. The gateway may also drop an HTTP response (its answer to the CONNECT
// preamble) where a frame header is expected; the reader steps over it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/device/link.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/stream.hpp"

namespace vone::tunnel {

inline constexpr size_t HeaderSize = 16;
inline constexpr size_t MaxPayload = 65521;

// Frame types.
inline constexpr uint32_t TypeLoginRequest = 3;    // client to gateway
inline constexpr uint32_t TypeLoginServer = 4;     // gateway to client: network parameters
inline constexpr uint32_t TypeHandshakeDone = 7;   // client to gateway, 8 zero bytes
inline constexpr uint32_t TypeError = 8;           // gateway to client: 32-bit code first
inline constexpr uint32_t TypeKeepAlive = 9;       // client to gateway, empty
inline constexpr uint32_t TypeKeepAliveLong = 10;  // instead of 9 when the gateway never times out
inline constexpr uint32_t TypeData = 15;           // one IP packet, both ways

struct Header {
  uint32_t Magic = 0;
  uint32_t Type = 0;
  uint32_t Length = 0;  // of the payload
  uint32_t Reserved = 0;
};

struct Frame {
  ::vone::tunnel::Header Header;
  std::vector<uint8_t> Payload;
  // Header and payload as they were on the wire.
  std::vector<uint8_t> Whole() const;
};

// Big-endian 32-bit numbers, as every field of the tunnel is written.
inline uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Header DecodeHeader(std::span<const uint8_t, HeaderSize> b);

// Appends one whole frame to `out`, so that several frames can leave in one write.
// Payloads above 65521 bytes fail and append nothing: "tunnel: payload too large (%d bytes)".
rt::Result<> AppendFrame(std::vector<uint8_t>& out, uint32_t type, std::span<const uint8_t> payload);

// Header and payload in one write call: a stream written by several tasks never carries
// half a frame. Same limit as AppendFrame; nothing is written on failure.
rt::Result<> WriteFrame(rt::Stream& w, uint32_t type, std::span<const uint8_t> payload);

// Reads one whole frame, skipping stray HTTP responses (each logged) before it. Failures:
// "tunnel: read header: %w", "tunnel: implausible frame length %d (type %d)",
// "tunnel: read payload (%d bytes, type %d): %w", and SkipHTTP's.
// `r` should be buffered: the header and the payload are read with separate calls.
rt::Result<Frame> ReadFrame(rt::Stream& r, const rt::Logf& logf);

// The framing as the shared pump reads and writes it: data frames are packets, every other
// type is the session's. A stray HTTP response is handed over whole as a control frame of
// type TypeStrayHTTP, so that the session can say it stepped over it.
class Codec final : public device::Codec {
 public:
  size_t MaxFrame() const override { return HeaderSize + MaxPayload; }
  rt::Result<> AppendPacket(std::vector<uint8_t>& out, device::PacketView pkt) override;
  // Failures: "tunnel: implausible frame length %d (type %d)" and HTTPResponseLength's.
  rt::Result<size_t> Decode(std::span<uint8_t> in, device::FrameView& f) override;
  rt::Error Cut(const rt::Error& err, std::span<const uint8_t> rest) const override;
};
// Not a frame type the gateway uses: what the codec calls a stray HTTP response.
inline constexpr uint32_t TypeStrayHTTP = 0;

}  // namespace vone::tunnel
