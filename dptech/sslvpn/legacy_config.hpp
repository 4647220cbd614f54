#pragma once
// The gateway's tunnel configuration in its legacy XML form: several top-level elements
// (TUN_INFO, SA_OUT, SA_IN, IP_RES...) with every value in an attribute. Whatever the
// gateway sends is checked here, so that only well-formed addresses, prefixes, ports and
// keys go on to the tunnel and to `ip`.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dptech/sslvpn/sa.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace dptech::sslvpn {

struct RouteEntry {
  rt::IP IP;  // network address (host bits cleared)
  std::array<uint8_t, 4> Mask{};  // contiguous
  // IP/prefix length.
  rt::Prefix Net() const;
};

struct LegacyConfig {
  rt::IP AssignedIP;
  std::array<uint8_t, 4> SubnetMask{};
  SAEntry OutboundSA;
  SAEntry InboundSA;
  std::vector<RouteEntry> Routes;  // in document order
};

// Parses the body of the configuration request. A declared GBK, GB2312 or GB18030
// character set is decoded; an undeclared body that is not UTF-8 is read as GB18030 when
// it is that. Errors name the element and attribute at fault.
rt::Result<LegacyConfig> ParseLegacyConfig(std::string_view body);

}  // namespace dptech::sslvpn
