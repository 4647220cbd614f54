#include <arpa/inet.h>

#include <cstdint>

#include "pkg/netcfg/netcfg.hpp"

namespace netcfg {

namespace {

bool parse4(std::string_view s, in_addr* out) {
  if (s.empty() || s.size() > 15) return false;
  std::string z(s);
  return inet_pton(AF_INET, z.c_str(), out) == 1;
}

bool parse6(std::string_view s, in6_addr* out) {
  if (s.empty() || s.size() > 45) return false;
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

// Decimal 0..max, digits only.
bool prefix_len(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= max;
}

bool contiguous_mask(std::string_view s) {
  in_addr m{};
  if (!parse4(s, &m)) return false;
  uint32_t v = ntohl(m.s_addr);
  // Leading ones then only zeros: the inverted mask plus one is a power of two (or zero).
  uint32_t inv = ~v;
  return (inv & (inv + 1)) == 0;
}

}  // namespace

bool isIPv4Address(std::string_view s) {
  in_addr a{};
  return parse4(s, &a);
}

bool isIPv6Address(std::string_view s) {
  in6_addr a{};
  return parse6(s, &a);
}

bool isIPv4Prefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return isIPv4Address(s);
  auto len = s.substr(slash + 1);
  return isIPv4Address(s.substr(0, slash)) && (prefix_len(len, 32) || contiguous_mask(len));
}

bool isIPv6Prefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return isIPv6Address(s);
  return isIPv6Address(s.substr(0, slash)) && prefix_len(s.substr(slash + 1), 128);
}

bool isDomainName(std::string_view s) {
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
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

std::string normalizeIP(std::string_view s) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (parse4(s, &a4)) return inet_ntop(AF_INET, &a4, buf, sizeof buf) ? buf : "";
  in6_addr a6{};
  if (parse6(s, &a6)) return inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? buf : "";
  return "";
}

}  // namespace netcfg
