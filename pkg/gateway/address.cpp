/*
 * Parses a gateway address that a person typed into an Address, and renders its parts back as text
 * for dialling and web requests. Parse strips an optional scheme, any path, query or fragment, and
 * any user part, then splits host from port, with IPv6 literals in brackets. The PortRule decides
 * whether a missing port fails or falls back to DefaultPort. A literal host fills IPs at once, and
 * the accessors use the first entry of IPs when there is one.
 */
#include "pkg/gateway/address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"

namespace gateway {

const rt::Error ErrNoAddress("invalid gateway address");
const rt::Error ErrNoHost("gateway host is required");

namespace {

// Host names may hold only ASCII letters, digits, hyphens and dots, so an underscore or any other
// character fails Parse.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool SchemeText(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::ranges::all_of(s, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
}

// The web port used when none was written: 80 for http, and DefaultPort for every other scheme.
uint16_t SchemePort(std::string_view scheme) { return scheme == "http" ? 80 : DefaultPort; }

}  // namespace

bool Address::IsLiteral() const { return rt::IP::parse(Host).has_value(); }

std::string Address::HostPort() const { return rt::join_host_port(Host, Port); }

// With no written port, the authority is the bare host, bracketed when it holds a colon, so a
// default port is never spelled out.
std::string Address::Authority() const {
  if (PortWritten) return HostPort();
  return Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
}

std::string Address::Origin() const { return Scheme + "://" + Authority(); }

uint16_t Address::WebPort() const { return PortWritten ? Port : SchemePort(Scheme); }

std::string Address::DialAddress() const { return IPs.empty() ? HostPort() : rt::join_host_port(IPs.front().text(), Port); }

std::optional<rt::IP> Address::IPv4() const {
  for (const auto& ip : IPs)
    if (ip.is4()) return rt::IP::v4(ip.as4());
  return std::nullopt;
}

std::string Address::WebPin() const {
  if (IPs.empty() || IsLiteral()) return {};
  // The library takes an IPv6 address in brackets here.
  std::string ip = IPs.front().text();
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return fmt::format("{}:{}:{}", Host, WebPort(), ip);
}

rt::Result<Address> Parse(std::string_view text, PortRule rule) {
  std::string s = rt::trim(text);
  if (s.empty()) return rt::fail(rt::Error("gateway address is required"));
  Address a;
  if (auto p = s.find("://"); p != std::string::npos) {
    std::string scheme = rt::to_lower(s.substr(0, p));
    if (!SchemeText(scheme)) return rt::fail(rt::errorf("invalid gateway scheme {}", rt::quote(s.substr(0, p))));
    a.Scheme = std::move(scheme);
    s.erase(0, p + 3);
  }
  if (auto p = s.find_first_of("/?#"); p != std::string::npos) {
    a.Path = s.substr(p);
    s.erase(p);
  }
  // Only the text after the last @ is kept, so a user part that itself holds @ is dropped whole.
  if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
  if (s.empty()) return rt::fail(ErrNoAddress);

  std::string host, port;
  bool has_port = true;
  if (s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || !rt::IP::parse(s.substr(1, close - 1)))
      return rt::fail(rt::Error("invalid IPv6 gateway address"));
    host = s.substr(1, close - 1);
    // A bare [addr] is accepted only under Default443. Under any other rule the closing bracket
    // must be followed by :port.
    if (close + 1 == s.size() && rule == PortRule::Default443) {
      has_port = false;
    } else if (close + 1 >= s.size() || s[close + 1] != ':') {
      if (rule == PortRule::Required) return rt::fail(rt::Error("gateway port is required (expected [addr]:port)"));
      return rt::fail(rt::errorf("invalid gateway address {}", rt::quote(s)));
    } else {
      port = s.substr(close + 2);
    }
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string::npos) {
      if (rule == PortRule::Required) return rt::fail(rt::Error("gateway port is required (expected host:port)"));
      has_port = false;
      host = s;
    } else {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
  }
  host = rt::trim(host);
  if (host.empty()) return rt::fail(ErrNoHost);
  auto literal = rt::IP::parse(host);
  if (!literal && !std::ranges::all_of(host, NameChar)) return rt::fail(rt::errorf("invalid gateway host {}", rt::quote(host)));
  a.Host = host;
  if (literal) a.IPs = {*literal};
  if (!has_port) {
    a.Port = DefaultPort;
    return a;
  }
  port = rt::trim(port);
  unsigned n = 0;
  // The port must be all digits and within 1..65535: 8443 passes, while 0, 70000, +80 and 80x
  // fail.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
    return rt::fail(rt::errorf("invalid gateway port {}", rt::quote(port)));
  a.Port = static_cast<uint16_t>(n);
  a.PortWritten = true;
  return a;
}

}  // namespace gateway
