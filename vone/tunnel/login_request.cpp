/*
 * Builds the type-3 login request payload: a zero-filled block of 264 bytes (standard) or 328
 * bytes (alt), holding a variant marker in byte 3, an optional IPv4 address and the session
 * identifier.
 */
#include "vone/tunnel/login_request.hpp"

#include <algorithm>
#include <cstring>

#include "vone/tunnel/frame.hpp"

namespace vone::tunnel {

std::string_view VariantName(LoginRequestVariant v) { return v == LoginRequestVariant::Alt ? "alt" : "standard"; }

std::pair<uint32_t, std::vector<uint8_t>> MarshalRequest(std::string_view session_id, const std::optional<rt::IP>& client_ip,
                                                         LoginRequestVariant variant) {
  const bool alt = variant == LoginRequestVariant::Alt;
  std::vector<uint8_t> p(alt ? 328 : 264, 0);
  p[3] = alt ? 4 : 3;
  if (client_ip && client_ip->is4()) {
    auto b = client_ip->as4();
    std::copy(b.begin(), b.end(), p.begin() + 4);
  }
  // The identifier starts at offset 8 or 72 and is cut to MaxSessionIDBytes. An IPv6 address, or
  // no address, leaves bytes 4 to 7 zero.
  const size_t at = alt ? 72 : 8;
  std::memcpy(p.data() + at, session_id.data(), std::min(session_id.size(), MaxSessionIDBytes));
  return {TypeLoginRequest, std::move(p)};
}

}  // namespace vone::tunnel
