#pragma once
// The gateway ending a tunnel with an error frame. The code decides whether the supervisor
// logs in again or only re-dials, so it travels as a typed payload: rt::as<ServerError>(err)
// finds it through any wrapping.
#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace vone::tunnel {

struct ServerError {
  uint32_t Code = 0;
  // What the code means, "unknown server error" for codes the gateway does not document.
  std::string_view Message() const;
  // Codes 39, 42, 50, 52 and 57: the web session is gone and a new login is needed.
  bool RequiresRelogin() const;
};

// "tunnel: server error 0x%02x (%d): %s", with the ServerError as payload.
rt::Error MakeServerError(uint32_t code);

// From an error frame's payload: the code is its first four bytes, big-endian, or 0 when
// the payload is shorter.
rt::Error ServerErrorFromPayload(std::span<const uint8_t> payload);

}  // namespace vone::tunnel
