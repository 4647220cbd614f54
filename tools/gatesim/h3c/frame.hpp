#pragma once
// The H3C tunnel's frames as the gateway sees them: a four-byte header (type, subtype,
// payload length, big-endian) and the payload. Written here on its own, not borrowed from
// the client, so that a client misreading the framing meets a gateway that reads it right.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/stream.hpp"

namespace tools::gatesim::h3c::frame {

inline constexpr size_t HeaderSize = 4;
inline constexpr size_t MaxPayload = 0xffff;

// Types and subtypes the gateway sends or understands.
inline constexpr uint8_t TypePacket = 1;  // one IP packet, both ways
inline constexpr uint8_t SubtypePacket = 0;
inline constexpr uint8_t TypeKeepAlive = 2;  // from the client, empty
inline constexpr uint8_t TypeControl = 3;    // from the gateway
inline constexpr uint8_t SubtypeNetUpdate = 2;  // parameter lines, as in the handshake reply
inline constexpr uint8_t TypeClose = 4;  // the gateway ends the session

struct Frame {
  uint8_t Type = 0;
  uint8_t Subtype = 0;
  std::vector<uint8_t> Payload;
};

// Appends one frame to `out`; false (and `out` unchanged) when the payload cannot be carried.
bool AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload);

// The next frame from the client. ErrEOF when the stream ends cleanly between frames; an
// error naming the frame when it ends inside one.
rt::Result<Frame> ReadFrame(rt::Stream& s);

// Whether `b` starts with a complete frame, so that reading it from a buffer will not wait.
bool StartsWithWholeFrame(std::span<const uint8_t> b);

}  // namespace tools::gatesim::h3c::frame
