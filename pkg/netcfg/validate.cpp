/*
 * Checks address, prefix and domain texts by parsing them with rt::IP and rt::Prefix and refusing
 * whatever the parser refuses. The IPv6 checks refuse IPv4-form addresses. An IPv4 prefix may
 * carry a dotted netmask, which MaskBits turns into a length.
 */
#include <bit>
#include <cstdint>
#include <optional>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/ip.hpp"

namespace netcfg {

namespace {

// IPv6 as written: a mapped address is IPv6 text.
std::optional<rt::IP> Parse6(std::string_view s) {
  auto ip = rt::IP::parse(s);
  if (!ip || ip->is4_form()) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<int> MaskBits(const rt::IP& mask) {
  if (!mask.is4()) return std::nullopt;
  uint32_t m = mask.as4_uint();
  int ones = std::countl_one(m);
  // Anything set below the leading run is a hole in the mask.
  if (ones < 32 && (m << ones) != 0) return std::nullopt;
  return ones;
}

bool IsIPv4Address(std::string_view s) { return rt::IP::parse4(s).has_value(); }

bool IsIPv6Address(std::string_view s) { return Parse6(s).has_value(); }

bool IsIPv4Prefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return IsIPv4Address(s);
  if (auto p = rt::Prefix::parse(s)) return p->is4();
  auto mask = rt::IP::parse4(s.substr(slash + 1));
  return IsIPv4Address(s.substr(0, slash)) && mask && MaskBits(*mask);
}

bool IsIPv6Prefix(std::string_view s) {
  if (s.find('/') == std::string_view::npos) return IsIPv6Address(s);
  auto p = rt::Prefix::parse(s);
  return p && !p->is4();
}

bool IsDomainName(std::string_view s) {
  // Only one trailing dot is removed, so "a.." leaves "a.", whose empty last label fails the final
  // test.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A hyphen counts only after the label's first character, so a label starting with '-' fails.
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

std::string NormalizeIp(std::string_view s) {
  auto ip = rt::IP::parse(s);
  return ip ? ip->text() : std::string();
}

}  // namespace netcfg
