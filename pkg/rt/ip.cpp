/*
 * Parses, formats, masks and converts addresses. An IP always holds 16 bytes with IPv4 in the
 * ::ffff:0:0/96 form, plus a flag saying whether it was built from four bytes; is4() looks at the
 * bytes while is4_form() looks at the flag. Prefix lengths are counted in the written family and
 * moved to the 16-byte form through bits16(), so masking and containment work on one
 * representation. to_sockaddr and from_sockaddr bridge to the socket structures.
 */
#include "pkg/rt/ip.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace rt {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; each IPv4 address is stored after them.
constexpr std::array<uint8_t, 12> MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The longest address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
constexpr size_t MaxText = INET6_ADDRSTRLEN - 1;

// Whether the leading `bits` bits of a and b agree.
bool same_leading_bits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  // For bits = 20: full = 2 whole bytes compared, rest = 4, mask = 0xf0 on byte 2. bits must be at
  // most 128.
  size_t full = static_cast<size_t>(bits / 8);
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string v6_text(const std::array<uint8_t, 16>& b) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<IP> IP::parse(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text would cut it short unseen.
  if (text.empty() || text.size() > MaxText || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 16> b{};
  // IPv4 is tried first so that dotted text gets the v4 form; the IPv6 attempt overwrites the same
  // buffer.
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return v4({b[0], b[1], b[2], b[3]});
  if (inet_pton(AF_INET6, s.c_str(), b.data()) == 1) return v6(b);
  return std::nullopt;
}

std::optional<IP> IP::parse4(std::string_view text) {
  auto ip = parse(text);
  if (!ip || !ip->is4_form()) return std::nullopt;
  return ip;
}

IP IP::v4(const std::array<uint8_t, 4>& b) {
  IP ip;
  std::memcpy(ip.b_.data(), MappedPrefix.data(), MappedPrefix.size());
  std::memcpy(ip.b_.data() + 12, b.data(), 4);
  ip.v4_form_ = true;
  return ip;
}

// 0x0A000001 becomes bytes 10, 0, 0, 1, that is 10.0.0.1.
IP IP::v4(uint32_t host_order) {
  return v4(std::array<uint8_t, 4>{static_cast<uint8_t>(host_order >> 24), static_cast<uint8_t>(host_order >> 16),
                                   static_cast<uint8_t>(host_order >> 8), static_cast<uint8_t>(host_order)});
}

IP IP::v6(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.b_ = b;
  return ip;
}

std::optional<IP> IP::from_bytes(std::span<const uint8_t> b) {
  if (b.size() == 4) return v4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return v6(a);
  }
  return std::nullopt;
}

// Decided by the bytes alone, so a mapped address parsed from IPv6 text also counts as IPv4.
bool IP::is4() const { return std::memcmp(b_.data(), MappedPrefix.data(), MappedPrefix.size()) == 0; }

uint32_t IP::as4_uint() const {
  return uint32_t(b_[12]) << 24 | uint32_t(b_[13]) << 16 | uint32_t(b_[14]) << 8 | uint32_t(b_[15]);
}

std::span<const uint8_t> IP::bytes() const {
  // Drops the 12-byte mapped prefix, leaving the 4 IPv4 bytes.
  if (is4()) return std::span<const uint8_t>(b_).subspan(12);
  return b_;
}

bool IP::is_loopback() const {
  if (is4()) return b_[12] == 127;
  static constexpr std::array<uint8_t, 16> One = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b_ == One;
}

bool IP::is_unspecified() const {
  if (is4()) return as4_uint() == 0;
  return b_ == std::array<uint8_t, 16>{};
}

std::string IP::text() const {
  if (!is4()) return v6_text(b_);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
  return buf;
}

std::optional<Prefix> Prefix::make(const IP& ip, int bits) {
  if (bits < 0 || bits > (ip.is4_form() ? 32 : 128)) return std::nullopt;
  return Prefix(ip, bits);
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::parse(text.substr(0, slash));
  auto len = text.substr(slash + 1);
  // At most three digits keeps bits within 999 with no overflow; make then applies the real limit.
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  return make(*ip, bits);
}

Prefix Prefix::masked() const {
  auto b = ip_.as16();
  for (int i = bits16(); i < 128; i++) b[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  // Rebuilding through v4 keeps the v4 form, so is4() and text() of the result match the original.
  IP ip = is4() ? IP::v4({b[12], b[13], b[14], b[15]}) : IP::v6(b);
  return Prefix(ip, bits_);
}

bool Prefix::contains(const IP& ip) const {
  // The family check stops an IPv6 prefix such as ::/0 from matching a mapped IPv4 address, and
  // the reverse.
  return ip.is4() == ip_.is4() && same_leading_bits(ip.as16(), ip_.as16(), bits16());
}

std::string Prefix::text() const {
  // A mapped address with an IPv6 bit count keeps its colon form, so that the text reads back.
  return fmt::format("{}/{}", is4() ? ip_.text() : v6_text(ip_.as16()), bits_);
}

SockAddr to_sockaddr(const IP& ip, uint16_t port) {
  SockAddr sa;
  if (ip.is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.as16().data() + 12, 4);
    sa.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.as16().data(), 16);
    sa.len = sizeof(sockaddr_in6);
  }
  return sa;
}

// An AF_INET6 address carrying a mapped IPv4 address yields an IP that is4() but not is4_form().
std::optional<std::pair<IP, uint16_t>> from_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return std::pair{IP::v4(b), ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return std::pair{IP::v6(b), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace rt

// The v4 flag is left out, matching operator==, which also ignores it.
size_t std::hash<rt::IP>::operator()(const rt::IP& ip) const noexcept {
  // FNV-1a over the 16-byte form, so that equal addresses hash alike whatever their form.
  uint64_t h = 14695981039346656037ull;
  for (uint8_t c : ip.as16()) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h);
}
