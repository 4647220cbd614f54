/*
 * Parses route rules and matches a (host, port) target against them, then builds dial functions
 * that send matching targets into the tunnel and the rest outside. Outside dials go direct or
 * through a fallback proxy. A fallback proxy is parsed from a URL-like text, and its Dial connects
 * to the proxy and then performs a SOCKS5 or HTTP CONNECT exchange bounded by the caller's
 * context. HttpReadResponseHead reads the proxy's reply status and skips its headers, leaving
 * later bytes buffered for the tunnel.
 */
#include "pkg/userspace/route.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/url/url.hpp"
#include "pkg/userspace/socks.hpp"

namespace userspace {

namespace {

// A decimal integer as strconv.Atoi takes it: an optional sign and digits, within int64.
std::optional<int64_t> AtoiLike(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // This check comes before the multiply so that v*10+9 cannot wrap a uint64. The largest
    // accepted v here is 922337203685477580, which gives at most 9223372036854775809 before the
    // next check.
    if (v > (UINT64_C(1) << 63) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > (UINT64_C(1) << 63)) return std::nullopt;
  }
  // 2^63 fits in int64 only as a negative value.
  if (!neg && v == (UINT64_C(1) << 63)) return std::nullopt;
  // Subtracting 1 before negating avoids overflow: "-9223372036854775808" becomes INT64_MIN, while
  // "9223372036854775808" has already been rejected.
  return neg ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
}

rt::Result<rt::Prefix> ParseCidr(std::string_view s) {
  auto p = rt::Prefix::parse(s);
  if (!p) return rt::fail(rt::errorf("invalid CIDR address: {}", s));
  return p->masked();
}

}  // namespace

bool RouteRule::Matches(std::string_view h, uint16_t p) const {
  // The port is checked before any host test, so a rule with a port never matches another port.
  if (HasPort && p != Port) return false;
  if (MatchAny) return true;
  if (Cidr) {
    // Only literal addresses can match a CIDR, because names are not resolved here.
    auto ip = rt::IP::parse(h);
    return ip && Cidr->contains(*ip);
  }
  // The suffix keeps its leading dot, so ".example.com" matches "a.example.com" but not
  // "example.com".
  if (!Suffix.empty()) return rt::to_lower(h).ends_with(Suffix);
  // A rule with neither a host nor a suffix is a port-only rule and matches any host on its port.
  if (Host.empty()) return HasPort;
  // Literal addresses are compared by canonical text, which is the same form the parser stores.
  if (auto ip = rt::IP::parse(h)) return ip->text() == Host;
  return rt::to_lower(h) == Host;
}

bool MatchAnyRule(const std::vector<RouteRule>& rules, std::string_view host, uint16_t port) {
  return std::any_of(rules.begin(), rules.end(), [&](const RouteRule& r) { return r.Matches(host, port); });
}

rt::Result<RouteRule> ParseRouteRule(std::string_view rule) {
  RouteRule r;
  if (rule == "*") {
    r.MatchAny = true;
    return r;
  }
  std::string_view rest = rule;
  // The part after the last colon becomes the port only when it parses as an integer and has no
  // '/'. So "example.com:443" gets port 443, while "fd00::/8" stays whole and is parsed as a CIDR.
  if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    auto port_text = rest.substr(c + 1);
    if (port_text.find('/') == std::string_view::npos) {
      if (auto v = AtoiLike(port_text)) {
        // Example: "host:70000" is rejected rather than read as another host name.
        if (*v < 0 || *v > 65535) return rt::fail(rt::Error("port out of range"));
        r.Port = static_cast<uint16_t>(*v);
        r.HasPort = true;
        rest = rest.substr(0, c);
      }
    }
  }
  if (rest.find('/') != std::string_view::npos) {
    auto n = ParseCidr(rest);
    if (!n) return rt::fail(rt::wrap(n.error(), "invalid CIDR"));
    r.Cidr = *n;
    return r;
  }
  std::string h = rt::trim(rest);
  // The brackets are stripped, so "[::1]:53" leaves the host "::1" with port 53.
  if (h.starts_with("[")) h.erase(0, 1);
  if (h.ends_with("]")) h.pop_back();
  if (h.empty()) return r;  // port only
  // "*.example.com" and ".example.com" both become the suffix ".example.com".
  if (h.starts_with("*.") || h.starts_with(".")) {
    if (h.starts_with("*")) h.erase(0, 1);
    if (h.starts_with(".")) h.erase(0, 1);
    r.Suffix = "." + rt::to_lower(h);
    return r;
  }
  if (auto ip = rt::IP::parse(h))
    r.Host = ip->text();
  else
    r.Host = rt::to_lower(h);
  return r;
}

rt::Result<std::vector<RouteRule>> ParseRouteRules(std::string_view text) {
  std::vector<RouteRule> rules;
  // Commas, spaces, tabs and line breaks all separate rules, and empty pieces are skipped. The
  // first bad piece fails the whole list.
  for (auto& piece : rt::split_any(text, ", \t\r\n")) {
    auto p = rt::trim(piece);
    if (p.empty()) continue;
    auto r = ParseRouteRule(p);
    if (!r) return rt::fail(rt::wrap(r.error(), "route rule {}", rt::quote(p)));
    rules.push_back(std::move(*r));
  }
  return rules;
}

rt::Result<std::optional<ProxyDialer>> NewProxyDialer(std::string_view fallback) {
  std::string text = rt::trim(fallback);
  // Empty text is a success that carries no fallback, so dials go direct.
  if (text.empty()) return std::optional<ProxyDialer>();
  // Text without a scheme is taken as HTTP.
  std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
  auto u = url::ParseUrl(full);
  if (!u) return rt::fail(rt::wrap(u.error(), "fallback proxy {}", rt::quote(text)));
  std::string scheme = rt::to_lower(u->Scheme);
  if (scheme != "http" && scheme != "socks5" && scheme != "socks5h")
    return rt::fail(rt::errorf("fallback proxy {}: unsupported scheme {}", rt::quote(text), rt::quote(u->Scheme)));
  // socks5h goes through the same SOCKS5 path as socks5.
  if (scheme == "socks5h") scheme = "socks5";
  std::string port = u->Port.empty() ? (scheme == "http" ? "80" : "1080") : u->Port;
  return std::optional<ProxyDialer>(ProxyDialer{rt::join_host_port(u->Host, port), scheme});
}

// The CONNECT request and reply; bytes after the reply head stay buffered in `r`.
static rt::Result<> ConnectExchange(rt::BufferedStream& r, const std::string& target) {
  // The Host header repeats the target, for example "example.com:443".
  auto req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target);
  if (auto w = r.write(std::string_view(req)); !w) return rt::fail(w.error());
  auto code = HttpReadResponseHead(r);
  if (!code) return rt::fail(code.error());
  // Any status outside 200 to 299 fails, for example 407.
  if (*code < 200 || *code > 299) return rt::fail(rt::errorf("proxy CONNECT {}: status {}", target, *code));
  return {};
}

rt::Result<rt::StreamPtr> ProxyDialer::Dial(const rt::Context& ctx, const std::string& host, uint16_t port) const {
  auto c = rt::dial_tcp(ctx, Addr);
  if (!c) return rt::fail(c.error());
  auto conn = std::make_unique<rt::BufferedStream>(std::move(*c));
  rt::Result<> done;
  {
    CloseOnCancel guard(ctx, *conn);  // the exchange with the proxy is bounded by ctx too
    if (Scheme == "socks5")
      done = Socks5Connect(*conn, host, port);
    else
      done = ConnectExchange(*conn, rt::join_host_port(host, port));
  }
  if (!done) {
    // The connection is closed on failure, so the caller never gets a half-set-up stream.
    conn->close();
    return rt::fail(done.error());
  }
  return rt::StreamPtr(std::move(conn));
}

rt::Result<int> HttpReadResponseHead(rt::BufferedStream& r) {
  // Far more than any proxy's CONNECT reply; a peer that never ends its head is cut off.
  constexpr size_t k_head_limit = 64 * 1024;
  size_t total = 0;
  auto line = r.read_line(k_head_limit);
  if (!line) return rt::fail(line.error());
  total += line->size();
  std::string first = rt::trim(*line);
  std::vector<std::string> parts;
  std::string_view rest = first;
  // The status line is split at its first two spaces: "HTTP/1.1 200 Connection established" gives
  // the version, "200" and the reason.
  while (parts.size() < 2) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  parts.emplace_back(rest);
  // A line with no space yields a single part and is rejected.
  if (parts.size() < 2) return rt::fail(rt::errorf("malformed proxy response {}", rt::quote(first)));
  auto code = AtoiLike(parts[1]);
  if (!code || *code < INT32_MIN || *code > INT32_MAX) return rt::fail(rt::errorf("malformed proxy status {}", rt::quote(parts[1])));
  for (;;) {
    auto l = r.read_line(k_head_limit);
    if (!l) return rt::fail(l.error());
    total += l->size();
    // The total includes the status line, so the whole head, not just each line, stays within 64
    // KiB.
    if (total > k_head_limit) return rt::fail(rt::Error("proxy response head too large"));
    // The headers are read only to skip them, and the blank line ends the head.
    if (rt::trim(*l).empty()) break;
  }
  return static_cast<int>(*code);
}

rt::Result<rt::StreamPtr> HttpConnect(rt::StreamPtr conn, const std::string& target) {
  // Buffering keeps any bytes that arrive after the reply head readable through the returned
  // stream.
  auto r = std::make_unique<rt::BufferedStream>(std::move(conn));
  if (auto done = ConnectExchange(*r, target); !done) {
    r->close();
    return rt::fail(done.error());
  }
  return rt::StreamPtr(std::move(r));
}

DialFunc OutsideDial(std::optional<ProxyDialer> fallback) {
  return [fallback = std::move(fallback)](const rt::Context& ctx, const std::string& host,
                                          uint16_t port) -> rt::Result<rt::StreamPtr> {
    if (fallback) return fallback->Dial(ctx, host, port);
    auto c = rt::dial_tcp(ctx, host, port);
    if (!c) return rt::fail(c.error());
    return rt::StreamPtr(std::move(*c));
  };
}

// The kernel gives up on an unanswered connect only after about two minutes.
constexpr rt::Duration DirectDialTimeout = std::chrono::seconds(30);

AsyncDialFunc OutsideDialAsync(Loop& loop, TaskPool& pool, std::optional<ProxyDialer> fallback) {
  // A proxied dial blocks, so it runs on the pool. A direct dial stays on the loop with the
  // 30-second limit, and the returned function holds `loop` by reference, so the loop must outlive
  // it.
  if (fallback) return OffLoopDial(loop, pool, OutsideDial(std::move(fallback)));
  return [&loop](const rt::Context& ctx, const std::string& host, uint16_t port) {
    return DialSocketAsync(loop, ctx, host, port, DirectDialTimeout);
  };
}

DialFunc MakeRouteDial(std::vector<RouteRule> rules, std::optional<ProxyDialer> fallback, DialFunc tunnel) {
  return [rules = std::move(rules), outside = OutsideDial(std::move(fallback)), tunnel = std::move(tunnel)](
             const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
    // A target that matches any rule goes into the tunnel, and every other target goes outside.
    if (MatchAnyRule(rules, host, port)) return tunnel(ctx, host, port);
    return outside(ctx, host, port);
  };
}

AsyncDialFunc MakeRouteDialAsync(std::vector<RouteRule> rules, AsyncDialFunc tunnel, AsyncDialFunc outside) {
  return [rules = std::move(rules), tunnel = std::move(tunnel), outside = std::move(outside)](
             const rt::Context& ctx, const std::string& host, uint16_t port) -> Awaitable<rt::Result<AsyncStreamPtr>> {
    if (MatchAnyRule(rules, host, port)) co_return co_await tunnel(ctx, host, port);
    co_return co_await outside(ctx, host, port);
  };
}

}  // namespace userspace
