#pragma once
// Packets from a TUN device opened with offloads (IFF_VNET_HDR, TUN_F_CSUM | TUN_F_TSO4):
// the kernel's TCP then hands over one large segment instead of dozens of MTU-sized ones,
// and leaves checksums for us to fill in. That saves the remote network's kernel and the
// device reader most of their per-packet work; finish_offloaded turns each such packet
// back into the wire packets the tunnel carries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tools::gatesim {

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

}  // namespace tools::gatesim
