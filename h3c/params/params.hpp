#pragma once
// The session's network parameters as the gateway hands them out. The tunnel reads them from
// its handshake; the network configuration installs them. One struct for both, so that
// nothing copies them field by field on the way.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/ip.hpp"

namespace h3c {

struct Params {
  std::optional<rt::IP> IP;                    // IPADDRESS
  int PrefixLen = 0;                           // SUBNETMASK (a prefix length, not a dotted mask)
  std::optional<rt::IP> Gateway;               // GATEWAY
  std::vector<std::string> Routes;             // ROUTES
  std::vector<std::string> ExcludeRoutes;      // EXCLUDE ROUTES
  std::vector<std::string> DomainRoutes;       // DOMAINROUTES
  std::vector<rt::IP> DNS;                     // DNS
  std::vector<rt::IP> WINS;                    // WINS
  std::string IPv6Address;                     // IPV6ADDRESS
  int IPv6PrefixLen = 0;                       // PREFIXLENGTH
  std::string IPv6Gateway;                     // IPV6GATEWAY
  std::vector<std::string> IPv6Routes;         // IPV6ROUTES
  std::vector<std::string> IPv6ExcludeRoutes;  // EXCLUDE IPV6ROUTES
  std::vector<std::string> IPv6DNS;            // IPV6DNS
  bool Restrict = false;                       // RESTRICT
  bool IPv6Restrict = false;                   // IPV6RESTRICT
  rt::Duration KeepAlive{};                    // KEEPALIVETIME (seconds; only values above 0)

  // The IPv4 netmask for a PrefixLen of 1..32.
  std::optional<std::array<uint8_t, 4>> Mask() const {
    if (PrefixLen < 1 || PrefixLen > 32) return std::nullopt;
    uint32_t m = PrefixLen == 32 ? 0xffffffffu : ~(0xffffffffu >> PrefixLen);
    return std::array<uint8_t, 4>{static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
                                  static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
  }
};

}  // namespace h3c
