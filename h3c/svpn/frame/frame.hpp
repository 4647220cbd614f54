#pragma once
// SVPN frames: a 4-byte header (type, subtype, big-endian payload length) and up to 65535
// bytes of payload, carried back to back on the tunnel's TLS stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "pkg/device/link.hpp"
#include "pkg/rt/stream.hpp"

namespace h3c::svpn::frame {

inline constexpr size_t HeaderSize = 4;
inline constexpr size_t MaxPayload = 65535;

// Frame types and the subtypes the client sends or acts on.
inline constexpr uint8_t TypePacket = 1;     // one IP packet, both ways
inline constexpr uint8_t TypeKeepAlive = 2;  // client to gateway, empty
inline constexpr uint8_t TypeControl = 3;    // gateway to client
inline constexpr uint8_t TypeClose = 4;      // the gateway ends the session
inline constexpr uint8_t SubtypePacket = 0;
inline constexpr uint8_t SubtypeKeepAlive = 1;
inline constexpr uint8_t SubtypeNetUpdate = 2;  // of TypeControl: parameter lines

struct Header {
  uint8_t Type = 0;
  uint8_t Subtype = 0;
  uint16_t Length = 0;
};

struct Frame {
  ::h3c::svpn::frame::Header Header;
  std::vector<uint8_t> Payload;  // header.Length bytes
};

// Reads one whole frame. Failures: "frame: read header: %w",
// "frame: read payload (%d bytes, type %d): %w".
rt::Result<Frame> ReadFrame(rt::Stream& r);

// The framing as the shared pump reads and writes it: packet frames (type 1) are packets,
// every other type is the session's. A cut frame reads as ReadFrame words it.
class Codec final : public device::Codec {
 public:
  size_t MaxFrame() const override { return HeaderSize + MaxPayload; }
  rt::Result<> AppendPacket(std::vector<uint8_t>& out, device::PacketView pkt) override;
  rt::Result<size_t> Decode(std::span<uint8_t> in, device::FrameView& f) override;
  rt::Error Cut(const rt::Error& err, std::span<const uint8_t> rest) const override;
};

// Writes header and payload with one write call, so that a stream shared under a lock
// never carries half a frame. Payloads above 65535 bytes fail before anything is written:
// "frame: payload too large (%d bytes)".
rt::Result<> WriteFrame(rt::Stream& w, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload);

// Appends one whole frame to `out`, for writers that put several frames on the wire with
// one write. Same limit and error as WriteFrame; nothing is appended on failure.
rt::Result<> AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload);

}  // namespace h3c::svpn::frame
