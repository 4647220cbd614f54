#pragma once
// IPv4 and IPv6 addresses and prefixes: the one place where address text is read and
// written, and where addresses meet the socket API.
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace rt {

// An IPv4 or IPv6 address, kept in 16 bytes (IPv4 in its IPv4-mapped form). Equality, order
// and hash are by address: 10.0.0.1 equals ::ffff:10.0.0.1. The default is "::".
class IP {
 public:
  IP() = default;
  // Dotted IPv4 (four decimal parts, no leading zeros) or IPv6 text; nullopt otherwise.
  static std::optional<IP> parse(std::string_view text);
  // Dotted IPv4 text only: no IPv6 form, not even a mapped address.
  static std::optional<IP> parse4(std::string_view text);
  static IP v4(const std::array<uint8_t, 4>& b);
  // From a host-order integer, as address arithmetic wants it.
  static IP v4(uint32_t host_order);
  static IP v6(const std::array<uint8_t, 16>& b);
  // 4 or 16 bytes in network order, as packets and socket addresses hold them; nullopt for
  // any other length.
  static std::optional<IP> from_bytes(std::span<const uint8_t> b);

  // IPv4, or IPv6 that maps an IPv4 address.
  bool is4() const;
  // Whether it was made from the 4-byte form (dotted text, four bytes).
  bool is4_form() const { return v4_form_; }
  // The IPv4 bytes and their host-order integer; only meaningful when is4().
  std::array<uint8_t, 4> as4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  uint32_t as4_uint() const;
  const std::array<uint8_t, 16>& as16() const { return b_; }
  // The bytes in the address's own family: 4 for is4(), 16 otherwise.
  std::span<const uint8_t> bytes() const;
  bool is_loopback() const;
  bool is_unspecified() const;

  // Dotted for IPv4 and mapped addresses, RFC 5952 (lower case, longest zero run as "::")
  // for the others.
  std::string text() const;

  friend bool operator==(const IP& a, const IP& b) { return a.b_ == b.b_; }
  friend std::strong_ordering operator<=>(const IP& a, const IP& b) { return a.b_ <=> b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  bool v4_form_ = false;
};

// A network: an address and a prefix length in the address's written family (0..32 for
// dotted text, 0..128 otherwise). The address is kept as given; masked() clears host bits.
class Prefix {
 public:
  Prefix() = default;
  // nullopt when bits is out of range for the address's form.
  static std::optional<Prefix> make(const IP& ip, int bits);
  // "a.b.c.d/n" or "v6/n" with a decimal length of up to three digits; nullopt otherwise.
  static std::optional<Prefix> parse(std::string_view text);

  const IP& addr() const { return ip_; }
  int bits() const { return bits_; }
  // Whether the address is IPv4 and the length counts IPv4 bits.
  bool is4() const { return ip_.is4_form(); }
  // Same network with the host bits cleared.
  Prefix masked() const;
  // Same family (IPv4, mapped included, or IPv6) and the same leading bits.
  bool contains(const IP& ip) const;
  // "198.18.0.0/24"
  std::string text() const;

  friend bool operator==(const Prefix& a, const Prefix& b) {
    return a.ip_ == b.ip_ && a.bits_ == b.bits_ && a.is4() == b.is4();
  }

 private:
  Prefix(const IP& ip, int bits) : ip_(ip), bits_(bits) {}
  // The length over the 16-byte form.
  int bits16() const { return is4() ? bits_ + 96 : bits_; }
  IP ip_;
  int bits_ = 0;
};

// A socket address for the socket API: AF_INET for is4() addresses, AF_INET6 otherwise.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
SockAddr to_sockaddr(const IP& ip, uint16_t port);
// Address and port of an AF_INET or AF_INET6 socket address; nullopt for other families.
std::optional<std::pair<IP, uint16_t>> from_sockaddr(const sockaddr* sa);

}  // namespace rt

template <>
struct std::hash<rt::IP> {
  size_t operator()(const rt::IP& ip) const noexcept;
};

template <>
struct fmt::formatter<rt::IP> : fmt::formatter<std::string_view> {
  auto format(const rt::IP& ip, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.text(), ctx);
  }
};

template <>
struct fmt::formatter<rt::Prefix> : fmt::formatter<std::string_view> {
  auto format(const rt::Prefix& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.text(), ctx);
  }
};
