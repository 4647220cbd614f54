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

namespace h3c::svpn::tunnel {

// An IPv4 or IPv6 address. Equality is by address: 10.0.0.1 equals ::ffff:10.0.0.1.
class Addr {
 public:
  // Dotted IPv4 or IPv6 text (an IPv4 literal gives the 4-byte form); nullopt otherwise.
  static std::optional<Addr> Parse(std::string_view s);
  static Addr V4(std::array<uint8_t, 4> b);

  // IPv4, or IPv6 that maps an IPv4 address.
  bool Is4() const;
  // The IPv4 bytes; only meaningful when Is4().
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  // Whether it was given in the 4-byte form.
  bool Is4Form() const { return v4form_; }
  // Canonical text: dotted for IPv4 and mapped addresses, RFC 5952 for IPv6.
  std::string String() const;

  friend bool operator==(const Addr& a, const Addr& b) { return a.b_ == b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  bool v4form_ = false;
};

// Text of an optional address as log lines print it ("<nil>" when absent).
std::string AddrText(const std::optional<Addr>& a);

struct Params {
  std::optional<Addr> IP;                // IPADDRESS
  int PrefixLen = 0;                     // SUBNETMASK (a prefix length, not a dotted mask)
  std::optional<Addr> Gateway;           // GATEWAY
  std::vector<std::string> Routes;       // ROUTES
  std::vector<std::string> ExcludeRoutes;  // EXCLUDE ROUTES
  std::vector<std::string> DomainRoutes;   // DOMAINROUTES
  std::vector<Addr> DNS;                 // DNS
  std::vector<Addr> WINS;                // WINS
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
