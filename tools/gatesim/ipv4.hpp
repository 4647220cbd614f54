#pragma once
// The simulator's networks are IPv4 only: the text it accepts for them, and the address
// arithmetic of its pools, over the shared address types.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "pkg/rt/ip.hpp"

namespace tools::gatesim {

// "198.18.0.0/24": an IPv4 network whose host bits are zero.
std::optional<rt::Prefix> ParseNet4(std::string_view s);

// The address at p, 4 bytes in network order as a packet header holds it.
inline rt::IP IP4At(const uint8_t* p) { return rt::IP::v4({p[0], p[1], p[2], p[3]}); }
// The n-th address of an IPv4 network (0 is the network address itself).
inline rt::IP NetHost(const rt::Prefix& net, uint32_t n) { return rt::IP::v4(net.addr().as4_uint() + n); }
// Number of addresses, network and broadcast included.
inline uint64_t NetSize(const rt::Prefix& net) { return uint64_t(1) << (32 - net.bits()); }
// The netmask as a host-order integer.
inline uint32_t NetMask(const rt::Prefix& net) { return net.bits() == 0 ? 0 : ~uint32_t(0) << (32 - net.bits()); }

// A client address from the pool of `net` that is not in `used` (host-order integers):
// `previous` when it is free, so that a client logging in again gets its address back, else
// the lowest free one from .10 on. Nullopt when the pool is used up.
std::optional<rt::IP> FreeClientAddress(const rt::Prefix& net, const std::set<uint32_t>& used,
                                        std::optional<rt::IP> previous);

}  // namespace tools::gatesim
