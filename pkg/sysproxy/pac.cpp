/*
 * Builds a PAC script whose FindProxyForURL sends every URL to the given HTTP and SOCKS5 proxies,
 * and writes it to a file atomically.
 */
#include "pkg/rt/file.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/sysproxy/sysproxy.hpp"

namespace sysproxy {

rt::Result<std::string> PacScript(std::string_view http, std::string_view socks) {
  std::string entries;
  auto add = [&](std::string_view kind, std::string_view addr) {
    if (addr.empty()) return;
    if (!entries.empty()) entries += "; ";
    entries += kind;
    entries += ' ';
    entries += addr;
  };
  add("PROXY", http);
  add("SOCKS5", socks);
  if (entries.empty()) return rt::fail(rt::Error("sysproxy: no proxy address supplied"));
  // The doubled braces are fmt escapes for literal braces in the script.
  return fmt::format("function FindProxyForURL(url, host) {{\n  return {};\n}}\n", rt::quote(entries));
}

rt::Result<std::string> WritePAC(const std::string& path, std::string_view http, std::string_view socks) {
  auto script = PacScript(http, socks);
  if (!script) return rt::fail(script.error());
  if (auto err = rt::write_file_atomic(path, *script)) return rt::fail(rt::wrap(err, "sysproxy: write PAC"));
  return path;
}

}  // namespace sysproxy
