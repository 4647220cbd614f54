#pragma once
// The gateway's login-server reply: the client's address, netmask, name servers, flags and
// the access rules the client's routes come from.
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace vone::tunnel {

// One access rule: eleven big-endian 32-bit numbers. Only DestAddr, DestMask and RuleType
// are acted on; the rest is kept for display.
struct ACL {
  uint32_t StartTime = 0;
  uint32_t EndTime = 0;
  uint32_t Weekday = 0;
  uint32_t Raw3 = 0;
  uint32_t Raw4 = 0;
  uint32_t DestAddr = 0;
  uint32_t DestMask = 0;
  uint32_t RuleType = 0;  // 0: a network reached through the tunnel
  uint32_t Protocol = 0;
  uint32_t StartPort = 0;
  uint32_t EndPort = 0;
};

inline constexpr size_t ACLSize = 44;
inline constexpr size_t MaxACLs = 500;
// Fixed part of the reply payload before the rules.
inline constexpr size_t LoginServerFixedSize = 56;

struct Route {
  rt::IP Dest;
  rt::IP Mask;
  uint32_t Metric = 0;
  friend bool operator==(const Route&, const Route&) = default;
};

struct LoginServerPacket {
  uint32_t Magic = 0;
  uint32_t Type = 0;
  uint32_t Length = 0;
  uint32_t Reserved = 0;
  rt::IP ClientIP;
  rt::IP Netmask;
  std::array<rt::IP, 2> DNS;
  std::array<rt::IP, 2> WINS;
  uint32_t ServerTime = 0;
  uint32_t Mode = 0;
  uint32_t ACLBytes = 0;
  uint32_t Flag = 0;
  bool AutoStart = false;
  bool AutoReconnect = false;
  bool NeverTimeout = false;  // keep-alives go out as type 10
  bool ACLDefaultAllow = false;
  std::vector<ACL> ACLs;

  // A route for each rule of type 0, in order: the rule's network and mask. Duplicates
  // stay (the route installer removes them).
  std::vector<Route> Routes() const;
};

// Parses a whole frame (header included); the payload only when the type is 4. Failures:
// "protocol: packet too short (%d bytes)", "protocol: login-server payload too short (%d bytes)",
// "protocol: implausible ACL count %d", "protocol: ACL data truncated: need %d, have %d".
rt::Result<LoginServerPacket> ParseTunnelPacket(std::span<const uint8_t> frame);

}  // namespace vone::tunnel
