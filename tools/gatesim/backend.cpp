/*
 * Checks the outer IPv4 header shared by the backends and picks a backend implementation from the
 * configured kind string.
 */
#include "tools/gatesim/backend.hpp"

namespace tools::gatesim {

std::optional<rt::IP> Ipv4PacketFrom(std::span<const uint8_t> p, rt::IP src) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0f) * 4;
  size_t total = size_t(p[2]) << 8 | p[3];
  // IHL counts 32-bit words, so 5 means 20 bytes; the total length must cover the header and fit
  // within the received bytes.
  if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
  if (IP4At(p.data() + 12) != src) return std::nullopt;
  return IP4At(p.data() + 16);
}

rt::Result<std::unique_ptr<Backend>> MakeBackend(const BackendConfig& cfg) {
  if (cfg.Kind == "internal") return MakeInternalBackend(cfg);
  if (cfg.Kind == "tun") return MakeTunBackend(cfg);
  return rt::fail(rt::errorf("unknown backend {}", cfg.Kind));
}

}  // namespace tools::gatesim
