#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

std::optional<rt::Prefix> ParseNet4(std::string_view s) {
  auto n = rt::Prefix::parse(s);
  if (!n || !n->is4() || n->masked() != *n) return std::nullopt;
  return n;
}

}  // namespace tools::gatesim
