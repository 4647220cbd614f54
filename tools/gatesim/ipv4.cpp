/*
 * IPv4-only network parsing and the client address pool: a canonical prefix, and a free address
 * that prefers the client's previous one.
 */
#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

std::optional<rt::Prefix> ParseNet4(std::string_view s) {
  auto n = rt::Prefix::parse(s);
  if (!n || !n->is4() || n->masked() != *n) return std::nullopt;
  return n;
}

std::optional<rt::IP> FreeClientAddress(const rt::Prefix& net, const std::set<uint32_t>& used,
                                        std::optional<rt::IP> previous) {
  if (previous && !used.contains(previous->as4_uint())) return previous;
  // Addresses below .10 are left for the gateway's own services.
  for (uint64_t n = 10; n + 1 < NetSize(net); n++) {
    rt::IP ip = NetHost(net, uint32_t(n));
    if (!used.contains(ip.as4_uint())) return ip;
  }
  return std::nullopt;
}

}  // namespace tools::gatesim
