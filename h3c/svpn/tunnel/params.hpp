#pragma once
// The session's network parameters, as the gateway sends them in the handshake reply and in
// mid-session updates: "KEY: value" lines.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace h3c::svpn::tunnel {

// Text of an optional address as log lines print it ("<nil>" when absent).
std::string AddrText(const std::optional<rt::IP>& a);

struct Params {
  std::optional<rt::IP> IP;                // IPADDRESS
  int PrefixLen = 0;                     // SUBNETMASK (a prefix length, not a dotted mask)
  std::optional<rt::IP> Gateway;           // GATEWAY
  std::vector<std::string> Routes;       // ROUTES
  std::vector<std::string> ExcludeRoutes;  // EXCLUDE ROUTES
  std::vector<std::string> DomainRoutes;   // DOMAINROUTES
  std::vector<rt::IP> DNS;                 // DNS
  std::vector<rt::IP> WINS;                // WINS
  std::string IPv6Address;               // IPV6ADDRESS
  int IPv6PrefixLen = 0;                 // PREFIXLENGTH
  std::string IPv6Gateway;               // IPV6GATEWAY
  std::vector<std::string> IPv6Routes;   // IPV6ROUTES
  std::vector<std::string> IPv6ExcludeRoutes;  // EXCLUDE IPV6ROUTES
  std::vector<std::string> IPv6DNS;      // IPV6DNS
  bool Restrict = false;                 // RESTRICT
  bool IPv6Restrict = false;             // IPV6RESTRICT
  rt::Duration KeepAlive{};              // KEEPALIVETIME (seconds; only values above 0)

  // The IPv4 netmask for a PrefixLen of 1..32.
  std::optional<std::array<uint8_t, 4>> Mask() const;
};

// Parses "KEY: value" lines (keys case-insensitive; the first 2000 lines at most). With
// requireAddr, a complete IPv4 set (IP, PrefixLen, Gateway) or IPv6 set must be present:
// otherwise "tunnel: the response has no ip/mask or gateway".
rt::Result<Params> parseParams(std::string_view text, bool requireAddr);

}  // namespace h3c::svpn::tunnel
