#pragma once
// The simulated intranet's name server: answers one-question queries from a fixed zone.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

struct DnsZone {
  // Lower-case names without the trailing dot.
  std::map<std::string, rt::IP> A;
  uint32_t Ttl = 60;
};

// Standard RCODE values the server uses.
inline constexpr int DnsNoError = 0, DnsFormErr = 1, KDnsNxDomain = 3, DnsNotImp = 4;

// The reply to `query`: A records for names in the zone, an empty answer (no error) for
// other types of a known name, NXDOMAIN for unknown names, FORMERR/NOTIMP for queries it
// cannot take. nullopt when the message is not a query at all (too short, or a reply):
// such messages are dropped, never answered.
std::optional<std::vector<uint8_t>> DnsAnswer(std::span<const uint8_t> query, const DnsZone& zone);

}  // namespace tools::gatesim
