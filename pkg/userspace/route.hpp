#pragma once
// The routed proxy: destinations matching the rules go through the tunnel, the rest through
// a fallback proxy (HTTP CONNECT or SOCKS5) or straight out of the host's own network.
//
// The engine builds its routed listener from these pieces:
//   auto rules = ParseRouteRules(<match list joined with ",">);
//   auto fallback = newProxyDialer(<fallback text>);
//   auto dial = makeRouteDial(*rules, *fallback, <dial through the tunnel>);
//   startProxyServer(<listener>, dial, clientFor(dial), ctx, log);
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/conn.hpp"
#include "pkg/userspace/proxy.hpp"

namespace userspace {

struct routeRule {
  std::string host;                 // exact host: lower-case name or canonical IP text
  std::optional<rt::Prefix> cidr;   // network rule (masked)
  std::string suffix;               // ".domain" (lower case)
  uint16_t port = 0;
  bool hasPort = false;
  bool matchAny = false;

  bool matches(std::string_view host, uint16_t port) const;
};

// Rules are separated by commas and white space.
rt::Result<std::vector<routeRule>> ParseRouteRules(std::string_view text);
rt::Result<routeRule> parseRouteRule(std::string_view rule);
bool matchAnyRule(const std::vector<routeRule>& rules, std::string_view host, uint16_t port);

// The fallback proxy. The program never authenticates to it.
struct proxyDialer {
  std::string addr;    // host:port of the proxy
  std::string scheme;  // "http" or "socks5"
  // A connection to host:port through the proxy; names are resolved by the proxy.
  rt::Result<rt::StreamPtr> dial(const rt::Context& ctx, const std::string& host, uint16_t port) const;
};

// nullopt (without error) means no fallback: direct connections.
rt::Result<std::optional<proxyDialer>> newProxyDialer(std::string_view fallback);

// Asks an HTTP proxy on `conn` for a tunnel to `target` (host:port). The returned stream
// first delivers any bytes the proxy sent after its reply head.
rt::Result<rt::StreamPtr> httpConnect(rt::StreamPtr conn, const std::string& target);
// Reads a response head and returns its status code.
rt::Result<int> httpReadResponseHead(rt::BufferedStream& r);

// Matching destinations go to `tunnel`, the others to the fallback proxy, or direct.
dialFunc makeRouteDial(std::vector<routeRule> rules, std::optional<proxyDialer> fallback, dialFunc tunnel);

}  // namespace userspace
