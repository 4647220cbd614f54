#pragma once
// The routed proxy: destinations matching the rules go through the tunnel, the rest through
// a fallback proxy (HTTP CONNECT or SOCKS5) or straight out of the host's own network.
//
// The engine builds its routed listener from these pieces:
//   auto rules = ParseRouteRules(<match list joined with ",">);
//   auto fallback = NewProxyDialer(<fallback text>);
//   auto dial = MakeRouteDialAsync(*rules, <dial through the tunnel>, OutsideDialAsync(loop, pool, *fallback));
//   StartProxyServer(<listener>, ServerSetup{<blocking face>, dial, ctx, log, &loop});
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

struct RouteRule {
  std::string Host;                 // exact host: lower-case name or canonical IP text
  std::optional<rt::Prefix> Cidr;   // network rule (masked)
  std::string Suffix;               // ".domain" (lower case)
  uint16_t Port = 0;
  bool HasPort = false;
  bool MatchAny = false;

  bool Matches(std::string_view host, uint16_t port) const;
};

// Rules are separated by commas and white space.
rt::Result<std::vector<RouteRule>> ParseRouteRules(std::string_view text);
rt::Result<RouteRule> ParseRouteRule(std::string_view rule);
bool MatchAnyRule(const std::vector<RouteRule>& rules, std::string_view host, uint16_t port);

// The fallback proxy. The program never authenticates to it.
struct ProxyDialer {
  std::string Addr;    // host:port of the proxy
  std::string Scheme;  // "http" or "socks5"
  // A connection to host:port through the proxy; names are resolved by the proxy.
  rt::Result<rt::StreamPtr> Dial(const rt::Context& ctx, const std::string& host, uint16_t port) const;
};

// nullopt (without error) means no fallback: direct connections.
rt::Result<std::optional<ProxyDialer>> NewProxyDialer(std::string_view fallback);

// Asks an HTTP proxy on `conn` for a tunnel to `target` (host:port). The returned stream
// first delivers any bytes the proxy sent after its reply head.
rt::Result<rt::StreamPtr> HttpConnect(rt::StreamPtr conn, const std::string& target);
// Reads a response head and returns its status code.
rt::Result<int> HttpReadResponseHead(rt::BufferedStream& r);

// The way out for destinations the rules do not send through the tunnel: the fallback
// proxy, or direct.
DialFunc OutsideDial(std::optional<ProxyDialer> fallback);

// The same for tasks on `loop`: direct connections are the loop's own sockets; a fallback
// proxy is still dialled and greeted by a worker of `pool`.
AsyncDialFunc OutsideDialAsync(Loop& loop, TaskPool& pool, std::optional<ProxyDialer> fallback);

// Matching destinations go to `tunnel`, the others to the fallback proxy, or direct.
DialFunc MakeRouteDial(std::vector<RouteRule> rules, std::optional<ProxyDialer> fallback, DialFunc tunnel);
// The same for tasks on the loop; `outside` is OutsideDial's way, made asynchronous.
AsyncDialFunc MakeRouteDialAsync(std::vector<RouteRule> rules, AsyncDialFunc tunnel, AsyncDialFunc outside);

}  // namespace userspace
