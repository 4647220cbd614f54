#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/text.hpp"

namespace netcfg {

Path parseRouteGet(std::string_view output) {
  Path p;
  auto words = rt::split_any(output, " \t\r\n");
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") p.dev = words[i + 1];
    if (words[i] == "via") p.via = normalizeIP(words[i + 1]);
  }
  return p;
}

Path defaultRouteFor(const std::string& addr) {
  auto out = runOutput("ip", {"route", "get", addr});
  if (!out) return {};
  return parseRouteGet(*out);
}

}  // namespace netcfg
