#pragma once
// A TUN device opened with offloads (IFF_VNET_HDR, TUN_F_CSUM | TUN_F_TSO4) trades packets
// with the kernel in large TCP segments: the kernel's TCP hands over one segment instead
// of dozens of MTU-sized ones and leaves checksums for us to fill in, and it takes a run of
// consecutive segments of one connection as one, so its receive path runs once per run
// instead of once per packet. Most of the per-packet cost of a TUN interface is the
// kernel's, so this is where the bytes get cheap. The tunnels carry wire packets only:
// FinishOffloaded turns what the kernel hands over back into them, and PlanCoalesced finds
// the runs worth merging on the way in.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pkg/device/packet_device.hpp"

namespace tun {

// The header in front of every packet read from (and written to) such a device, in host
// byte order (the device's default for a little-endian host).
struct VnetHeader {
  uint8_t Flags = 0;  // NeedsCsum
  uint8_t GsoType = 0;  // GsoNone or GsoTcp4
  uint16_t HdrLen = 0;
  uint16_t GsoSize = 0;  // payload bytes per segment
  uint16_t CsumStart = 0;
  uint16_t CsumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr uint8_t VnetNeedsCsum = 1;
inline constexpr uint8_t VnetGsoNone = 0;
inline constexpr uint8_t VnetGsoTcp4 = 1;
inline constexpr uint8_t VnetGsoEcn = 0x80;

using PacketSink = std::function<void(std::span<const uint8_t>)>;

// Completes the checksum a NeedsCsum packet leaves partial, and cuts a TCP/IPv4 segment
// larger than gso_size into segments of at most gso_size payload bytes, each with its own
// IPv4 length, identification and header checksum, TCP sequence number, flags (FIN and PSH
// on the last only, CWR on the first only) and TCP checksum. Every resulting packet goes
// to `out` (which must not keep the span). Returns false, calling `out` for nothing, for a
// packet it cannot make sense of. `scratch` is reused between calls.
bool FinishOffloaded(const VnetHeader& h, std::span<uint8_t> pkt, std::vector<uint8_t>& scratch, const PacketSink& out);

// The Internet checksum (ones' complement of the ones' complement sum) of `b`, starting
// from the partial sum `sum`.
uint16_t InetChecksum(std::span<const uint8_t> b, uint32_t sum = 0);

// The longest run PlanCoalesced merges: what one IPv4 packet can carry.
inline constexpr size_t MaxCoalesced = 65535;

// How many packets from the front of `pkts` go to the kernel as one write. 1 means the
// first packet goes alone and whole behind a zero header (the kernel checks it as any
// packet). More than 1: consecutive TCP/IPv4 segments of one connection in sequence, with
// identical IP and TCP headers apart from length, identification, sequence number, PSH on
// the last and the checksums (the IP header's must be right), all but the last carrying
// the same number of payload bytes; `head` is then set to what precedes their payloads in
// the write: the offload header (segment size, no checksum flag) and the first packet's IP
// and TCP headers made to describe the whole run, with a complete TCP checksum that holds
// only if every part's own checksum held. The payloads follow in order, unchanged.
size_t PlanCoalesced(std::span<const device::PacketView> pkts, std::vector<uint8_t>& head);
size_t PlanCoalesced(std::span<const device::Packet> pkts, std::vector<uint8_t>& head);

// The bytes of a run PlanCoalesced found (`run` its packets, `head` what it set) as one
// ordinary TCP/IPv4 packet with both checksums complete, for a stack that takes large
// segments but no offload header; its length is the IPv4 total length in `head`, and `out`
// must hold that much. The TCP checksum is the one PlanCoalesced derived from the parts' own
// checksums, so a part that came damaged leaves the whole damaged, and the receiver drops
// it as it would have dropped the part.
void WriteCoalesced(std::span<const device::Packet> run, std::span<const uint8_t> head, std::span<uint8_t> out);

}  // namespace tun
