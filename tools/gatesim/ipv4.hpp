#pragma once
// IPv4 addresses and networks as the simulator hands them out: host-order integers with
// text forms, so pools and packet checks need no socket headers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tools::gatesim {

struct Ip4 {
  uint32_t v = 0;  // host order
  static std::optional<Ip4> parse(std::string_view s);
  // From 4 bytes in network order, as found in a packet header.
  static Ip4 from_bytes(const uint8_t* b) {
    return Ip4{uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])};
  }
  void to_bytes(uint8_t* b) const {
    b[0] = uint8_t(v >> 24);
    b[1] = uint8_t(v >> 16);
    b[2] = uint8_t(v >> 8);
    b[3] = uint8_t(v);
  }
  std::string text() const;
  bool is_loopback() const { return (v >> 24) == 127; }
  friend bool operator==(Ip4, Ip4) = default;
  friend auto operator<=>(Ip4, Ip4) = default;
};

struct Ip4Net {
  Ip4 addr;  // network address (host bits cleared)
  int prefix = 0;
  // "198.18.0.0/24"; host bits must be zero.
  static std::optional<Ip4Net> parse(std::string_view s);
  uint32_t mask() const { return prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix); }
  bool contains(Ip4 a) const { return (a.v & mask()) == addr.v; }
  Ip4 host(uint32_t n) const { return Ip4{addr.v + n}; }
  // Number of addresses, network and broadcast included.
  uint64_t size() const { return uint64_t(1) << (32 - prefix); }
  std::string text() const;
};

}  // namespace tools::gatesim
