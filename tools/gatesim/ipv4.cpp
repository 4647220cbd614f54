#include "tools/gatesim/ipv4.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tools::gatesim {

std::optional<Ip4> Ip4::parse(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // Plain decimal only: no signs, no leading zeros that some parsers read as octal.
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    unsigned part = 0;
    std::from_chars(s.data(), s.data() + n, part);
    if (part > 255) return std::nullopt;
    v = v << 8 | part;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return Ip4{v};
}

std::string Ip4::text() const { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255); }

std::optional<Ip4Net> Ip4Net::parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = Ip4::parse(s.substr(0, slash));
  auto ps = s.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), prefix);
  if (!ip || ec != std::errc() || end != ps.data() + ps.size() || prefix < 0 || prefix > 32) return std::nullopt;
  Ip4Net n{*ip, prefix};
  if ((ip->v & n.mask()) != ip->v) return std::nullopt;
  return n;
}

std::string Ip4Net::text() const { return fmt::format("{}/{}", addr.text(), prefix); }

}  // namespace tools::gatesim
