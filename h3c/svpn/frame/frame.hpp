#pragma once
// SVPN frames: a 4-byte header (type, subtype, big-endian payload length) and up to 65535
// bytes of payload, carried back to back on the tunnel's TLS stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

// A frame where it lies in a reader's buffer; the payload stays valid until that reader
// reads again.
struct FrameView {
  ::h3c::svpn::frame::Header Header;
  std::span<const uint8_t> Payload;
};

// Reads one whole frame. Failures: "frame: read header: %w",
// "frame: read payload (%d bytes, type %d): %w".
rt::Result<Frame> ReadFrame(rt::Stream& r);

// Reads frames in batches into one buffer and hands them out in place: a download arrives
// as a stream of packet frames, and taking each into its own allocation and copy cost more
// than everything else the client does with it.
class Reader {
 public:
  // Reads `s`, which must outlive the reader.
  explicit Reader(rt::Stream& s);

  // Waits for the next whole frame, then adds every further whole frame that has already
  // arrived (up to `max` in all) to `out`, which is cleared first. The views stay valid
  // until the next call. Failures are ReadFrame's; one that comes after some frames have
  // arrived is returned by the next call, once they have been taken.
  rt::Error ReadFrames(std::vector<FrameView>& out, size_t max);
  // Whether a whole frame has arrived and not been taken.
  bool Buffered() const;

 private:
  rt::Stream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t r_ = 0, w_ = 0;  // taken up to r_, filled up to w_
  rt::Error held_;        // a failure that came after frames that were handed out
};

// Writes header and payload with one write call, so that a stream shared under a lock
// never carries half a frame. Payloads above 65535 bytes fail before anything is written:
// "frame: payload too large (%d bytes)".
rt::Result<> WriteFrame(rt::Stream& w, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload);

// Appends one whole frame to `out`, for writers that put several frames on the wire with
// one write. Same limit and error as WriteFrame; nothing is appended on failure.
rt::Result<> AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload);

// The payload of a WritePackets error: how many packets went out before it.
struct PartlySent {
  size_t Sent = 0;
};
// The failure `err` of a write that sent `sent` packets first (the message stays err's).
rt::Error PartlySentError(const rt::Error& err, size_t sent);
// How many packets went out before the write that failed with `err`.
size_t SentBefore(const rt::Error& err);

// What the packet pump needs of a tunnel.
class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  virtual rt::Result<Frame> ReadFrame() = 0;
  virtual rt::Result<> WriteFrame(uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) = 0;
  // Packet frames (type 1, subtype 0) in order. An error that stopped them part way carries
  // how many went out before it (SentBefore): the packet at that index failed and later ones
  // were not tried. This form writes them one by one; a tunnel that can send several whole
  // frames in one write overrides it, so that a burst of small packets costs one write
  // instead of many.
  virtual rt::Result<> WritePackets(std::span<const std::vector<uint8_t>> pkts);
  // The next frame and every further one that has already arrived, up to `max`, in `out`
  // (cleared first), as Reader::ReadFrames gives them: views valid until the next call.
  // This form gathers them with ReadFrame and FrameBuffered and keeps them until then; a
  // tunnel that reads into a buffer of its own hands out views into it instead.
  virtual rt::Error ReadFrames(std::vector<FrameView>& out, size_t max);
  // Whether ReadFrame can return the next frame from bytes that have already arrived,
  // without waiting for the network; lets a reader pass a run of frames on as one batch.
  // This form cannot tell and says no.
  virtual bool FrameBuffered() { return false; }

 private:
  std::vector<Frame> taken_;  // what the last ReadFrames handed out
  rt::Error held_;
};

// Whether `bytes` begin with a whole frame.
bool HoldsFrame(std::span<const uint8_t> bytes);

}  // namespace h3c::svpn::frame
