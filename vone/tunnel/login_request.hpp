#pragma once
// What the client says first on a new tunnel: an optional HTTP CONNECT preamble and the
// binary login request carrying the web session's identifier.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/rt/ip.hpp"

namespace vone::tunnel {

// Layout of the login request.
enum class LoginRequestVariant : int {
  Standard = 0,  // 264 bytes, identifier at 8
  Alt = 1,       // 328 bytes, identifier at 72
};

// "alt" for Alt, "standard" for every other value.
std::string_view VariantName(LoginRequestVariant v);

// Sent before the login request unless the configuration leaves it out.
inline constexpr std::string_view ConnectPreamble =
    "CONNECT 127.0.0.1:4430 HTTP/1.1\r\nhost:127.0.0.1\r\nUser-Agent: VONE-NA\r\nProxy-Connection: Keep-Alive\r\n\r\n";

// At most this many bytes of the session identifier are sent.
inline constexpr size_t MaxSessionIDBytes = 256;

// The frame type (always 3) and the login request payload: the client address (IPv4 only,
// else zeros) at 4..7 and the identifier, cut to 256 bytes, at the variant's offset.
std::pair<uint32_t, std::vector<uint8_t>> MarshalRequest(std::string_view session_id, const std::optional<rt::IP>& client_ip,
                                                         LoginRequestVariant variant);

}  // namespace vone::tunnel
