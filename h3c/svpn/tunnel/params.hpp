#pragma once
// Reading the session's network parameters, as the gateway sends them in the handshake reply
// and in mid-session updates: "KEY: value" lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "h3c/params/params.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace h3c::svpn::tunnel {

// Text of an optional address as log lines print it ("<nil>" when absent).
std::string AddrText(const std::optional<rt::IP>& a);

using Params = h3c::Params;

// Parses "KEY: value" lines (keys case-insensitive; the first 2000 lines at most). With
// require_addr, a complete IPv4 set (IP, PrefixLen, Gateway) or IPv6 set must be present:
// otherwise "tunnel: the response has no ip/mask or gateway".
rt::Result<Params> ParseParams(std::string_view text, bool require_addr);

}  // namespace h3c::svpn::tunnel
