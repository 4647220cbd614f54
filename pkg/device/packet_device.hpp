#pragma once
// The one interface that every mover of IP packets speaks: a TUN interface, and either side
// of the in-memory packet channel. Packets travel in batches, so that a burst crosses a
// thread boundary with one wake-up instead of one per packet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace device {

// One whole IP datagram in its own buffer.
using Packet = std::vector<uint8_t>;
// One whole IP datagram in a buffer the caller keeps (a tunnel's receive buffer).
using PacketView = std::span<const uint8_t>;

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Waits until at least one packet is there, then appends between 1 and `max` packets to
  // `out` and returns how many. Fails with rt::ErrEOF or rt::ErrClosed once the device is
  // closed, and with ctx's error when ctx ends first (nothing is taken then). One reader at
  // a time.
  virtual rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<Packet>& out, size_t max) = 0;
  // Writes the packets in order, each whole, and returns how many were taken (all of them
  // unless it fails). Taken packets may be moved from. Writers may run concurrently with
  // each other and with the reader.
  virtual rt::Result<size_t> WritePackets(std::span<Packet> pkts) = 0;
  // As WritePackets, for packets that stay in the caller's buffer. This form copies them
  // into packets of their own; a device that can write straight from the views (the TUN
  // device) overrides it, so a received burst reaches the kernel without a copy.
  virtual rt::Result<size_t> WritePacketViews(std::span<const PacketView> pkts) {
    std::vector<Packet> own;
    own.reserve(pkts.size());
    for (PacketView p : pkts) own.emplace_back(p.begin(), p.end());
    return WritePackets(own);
  }
  // Final: wakes every waiting reader and writer. Idempotent.
  virtual rt::Error Close() = 0;
  // True when the device's packets come from a producer that keeps them while the device
  // is full (nothing is lost by not reading), so a reader with nowhere to put them should
  // stop reading instead of dropping. A kernel device drops on its own, so it says false.
  virtual bool HoldsBack() const { return false; }
};

}  // namespace device
