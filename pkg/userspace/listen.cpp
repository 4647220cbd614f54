/*
 * Binds a TCP listener on the address's numeric port or the next ones up, then on any port the
 * system picks, and reports the address that was bound.
 */
#include "pkg/userspace/listen.hpp"

#include <charconv>

namespace userspace {

rt::Result<Listening> ListenRetry(std::string_view, std::string_view address, int count) {
  auto once = [](std::string_view a) -> rt::Result<Listening> {
    auto ln = rt::TcpListener::listen(a);
    if (!ln) return rt::fail(ln.error());
    // Asks the listener for its address, so a request for port 0 reports the port actually chosen.
    std::string actual = (*ln)->address();
    return Listening{std::move(*ln), std::move(actual)};
  };
  auto hp = rt::split_host_port(address);
  if (!hp) return once(address);
  const std::string& host = hp->first;
  const std::string& ps = hp->second;
  int port = 0;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc() || end != ps.data() + ps.size() || port <= 0) return once(address);

  rt::Error last;
  // With port 8080 and count 3, tries 8080, 8081 and 8082, then port 0.
  for (int i = 0; i < count; i++) {
    int p = port + i;
    if (p > 65535) break;
    std::string a = rt::join_host_port(host, p);
    auto ln = rt::TcpListener::listen(a);
    if (ln) return Listening{std::move(*ln), a};
    last = ln.error();
  }
  if (auto any = once(rt::join_host_port(host, 0))) return any;
  // Returns the error from the last numbered port, not from port 0; no numbered port was tried
  // when count is 0 or the port is above 65535.
  if (!last) last = rt::errorf("listen tcp {}: no port left to try", address);
  return rt::fail(last);
}

}  // namespace userspace
