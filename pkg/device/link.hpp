#pragma once
// What a gateway family gives the shared pump: a codec that frames IP packets on buffers,
// and a carrier (a byte stream or datagrams) that the frames cross. StreamLink and
// DatagramLink put the two together, so a family writes only its framing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pkg/device/counters.hpp"
#include "pkg/device/packet_device.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/rt/udp.hpp"

namespace device {

enum class FrameKind : uint8_t {
  Packet,   // one IP packet, the payload
  Control,  // anything else the gateway says: the session reads it
};

// A frame where it lies in a receive buffer; valid until the next read of its link.
struct FrameView {
  FrameKind Kind = FrameKind::Control;
  uint32_t Type = 0;  // the family's own numbers
  uint32_t Subtype = 0;
  std::span<const uint8_t> Payload;
};

// A family's framing, on buffers.
class Codec {
 public:
  virtual ~Codec() = default;
  // The longest frame on the wire: a receive buffer always has room for one.
  virtual size_t MaxFrame() const = 0;
  // Appends `pkt` to `out` as one whole frame (one datagram on a datagram carrier).
  virtual rt::Result<> AppendPacket(std::vector<uint8_t>& out, PacketView pkt) = 0;
  // The frame at the front of `in`: its length on the wire, 0 when `in` holds only part of
  // one. `in` is the codec's to rewrite (unprotecting in place); the view points into it. A
  // failure is bytes that can never become a frame.
  virtual rt::Result<size_t> Decode(std::span<uint8_t> in, FrameView& f) = 0;
  // How a failed read reads when `rest` (possibly empty) of a frame had arrived before it:
  // the family's own wording of a cut frame. This form only says whether the end came
  // inside a frame (CutShort).
  virtual rt::Error Cut(const rt::Error& err, std::span<const uint8_t> rest) const {
    return CutShort(err, rest.size(), 0);
  }

 protected:
  // err, with the end of the stream made unexpected when it came inside the header (`have`
  // bytes of `header` arrived) or inside the payload after a whole header.
  static rt::Error CutShort(const rt::Error& err, size_t have, size_t header);
};

// What the pump moves frames over.
class Link {
 public:
  virtual ~Link() = default;
  // Waits for the first frame, then adds those already received, up to max. The views stay
  // valid until the next call. A failure that comes after frames were handed out is
  // returned by the next call.
  virtual rt::Error ReadFrames(std::vector<FrameView>& out, size_t max) = 0;
  // The packets as frames, in order, in as few writes as the carrier allows. A failure says
  // how many went before it (SentBefore).
  virtual rt::Result<> WritePackets(std::span<const Packet> pkts) = 0;
  // Wakes a blocked read or write and fails every later one; any thread, idempotent. Takes
  // no lock a writer holds, so it always gets through.
  virtual void Close() = 0;
};

// A failure after `sent` packets of a WritePackets went out.
rt::Error PartlySent(const rt::Error& err, size_t sent);
size_t SentBefore(const rt::Error& err);

// Frames over a byte stream: a frame may arrive in pieces and several in one read.
class StreamLink final : public Link {
 public:
  // Both must outlive the link. Reads go through `s` only from here on: give a stream that
  // hands back what an earlier reader buffered (rt::BufferedStream).
  StreamLink(Codec& codec, rt::Stream& s);
  rt::Error ReadFrames(std::vector<FrameView>& out, size_t max) override;
  // One write per call: several frames share a system call and, on TLS, a record.
  rt::Result<> WritePackets(std::span<const Packet> pkts) override;
  // Frames the family built itself (keep-alives, its own control frames), in one write
  // that never lands inside another.
  rt::Result<> WriteFrames(std::span<const uint8_t> frames);
  void Close() override { s_.close(); }
  // Whether a whole frame is already here (the next read needs no network wait).
  bool Buffered();

 private:
  Codec& codec_;
  rt::Stream& s_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t r_ = 0, w_ = 0;  // handed out up to r_, filled up to w_
  rt::Error held_;        // a failure that came after frames were handed out
  std::mutex wmu_;        // one write at a time, so frames never interleave
  std::vector<uint8_t> out_;  // wmu_
};

// Frames over datagrams, one each, to and from one peer. A datagram the codec refuses is
// counted as a drop, not a failure: anyone can send one.
class DatagramLink final : public Link {
 public:
  // The socket must outlive the link; `counters` may be null.
  DatagramLink(Codec& codec, rt::UdpSocket& sock, rt::UdpAddress peer, Counters* counters);
  rt::Error ReadFrames(std::vector<FrameView>& out, size_t max) override;
  // One system call for the whole batch where the kernel allows.
  rt::Result<> WritePackets(std::span<const Packet> pkts) override;
  void Close() override { sock_.close(); }

 private:
  Codec& codec_;
  rt::UdpSocket& sock_;
  rt::UdpAddress peer_;
  Counters* counters_;
  std::vector<std::vector<uint8_t>> in_;
  std::vector<rt::Bytes> in_views_;
  std::vector<size_t> sizes_;
  std::mutex wmu_;
  std::vector<std::vector<uint8_t>> out_;  // wmu_: one protected datagram each
};

}  // namespace device
