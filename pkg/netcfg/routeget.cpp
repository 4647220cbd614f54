/*
 * Turns `ip route get` output into the next hop and output device the kernel would use now, so
 * bypass routes can follow the gateway's current path.
 */
#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"

namespace netcfg {

Path ParseRouteGet(std::string_view output) {
  Path p;
  auto words = rt::split_any(output, " \t\r\n");
  // Stopping at i + 1 keeps a trailing "dev" or "via" with no word after it from reading past the
  // end.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") p.Dev = words[i + 1];
    if (words[i] == "via") p.Via = NormalizeIp(words[i + 1]);
  }
  return p;
}

Path DefaultRouteFor(const std::string& addr) {
  auto out = RunOutput("ip", {"route", "get", addr});
  if (!out) return {};
  return ParseRouteGet(*out);
}

}  // namespace netcfg
