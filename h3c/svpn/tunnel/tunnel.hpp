#pragma once
// A tunnel connection as the session supervisor sees it, so that it can run on a real TLS
// tunnel or on a scripted one in tests: the shared pump's link, and the frames the session
// sends itself.
#include <optional>
#include <span>

#include "h3c/svpn/frame/frame.hpp"
#include "pkg/device/link.hpp"
#include "pkg/rt/context.hpp"

namespace h3c::svpn::tunnel {

class Tunnel : public device::Link {
 public:
  // Writers (packet pump, keep-alive) may overlap each other and the reader, and each frame
  // goes out whole.
  virtual rt::Result<> WriteFrame(uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) = 0;
  // A keep-alive frame (type 2, subtype 1, empty).
  virtual rt::Result<> Ping() = 0;
  // Pings every interval (first after one interval) until ctx ends (returns ctx's error) or a
  // ping fails ("tunnel: keep-alive: %w"). An interval of zero or less returns at once with
  // no error.
  virtual rt::Error KeepAliveLoop(const rt::Context& ctx, rt::Duration interval) = 0;
  // Read and write deadline; nullopt clears it. Callable from any thread.
  virtual void SetDeadline(std::optional<rt::TimePoint> t) = 0;
};

}  // namespace h3c::svpn::tunnel
