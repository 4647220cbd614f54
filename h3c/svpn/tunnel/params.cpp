/*
 * Parses the gateway's network parameters from a header-style block of "Key: value" lines, for
 * both the handshake reply and mid-session updates. Keys match without regard to case or
 * surrounding spaces, unknown keys and lines without a colon are skipped, and a repeated key
 * overwrites the earlier value. A value that fails to parse leaves its field zero, unset or empty
 * instead of failing the parse.
 */
#include "h3c/svpn/tunnel/params.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "pkg/rt/text.hpp"

namespace h3c::svpn::tunnel {

namespace {

// Lines after the 2000th are not examined, whatever they hold.
constexpr size_t MaxLines = 2000;

// ASCII-only uppercasing, independent of the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A decimal number as the gateway writes it; anything else (including values past the
// range of the field) counts as 0.
int64_t Number(std::string_view v, int64_t max) {
  std::string t = rt::trim(v);
  std::string_view s = t;
  // One leading plus is allowed; a minus gives a negative number, which the range check turns into
  // 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole trimmed text must be digits: "24 bits" gives 0, and so does 33 for a mask bounded by
  // 32.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0 || n > max) return 0;
  return n;
}

bool Truth(std::string_view v) {
  std::string t = rt::to_lower(rt::trim(v));
  // Any other text, including "enabled", counts as false.
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::vector<std::string> List(std::string_view v) {
  std::vector<std::string> out;
  // Pieces split on spaces, tabs, commas and semicolons, with empty ones dropped: "a,,b" gives two
  // entries.
  for (auto& piece : rt::split_any(v, " \t,;")) {
    std::string t = rt::trim(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<rt::IP> IpList(std::string_view v) {
  std::vector<rt::IP> out;
  for (auto& piece : List(v))
    if (auto a = rt::IP::parse(piece)) out.push_back(*a);
  return out;
}

}  // namespace

std::string AddrText(const std::optional<rt::IP>& a) { return a ? a->text() : "<nil>"; }

rt::Result<Params> ParseParams(std::string_view text, bool require_addr) {
  Params p;
  size_t lines = 0;
  while (!text.empty() && lines < MaxLines) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // A last line with no newline is still parsed.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    lines++;
    // The trailing CR is removed, so CRLF and LF blocks parse alike.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = rt::trim(raw);
    auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    // Inner spaces stay in the key, so "Exclude Routes" matches below but "ExcludeRoutes" does
    // not.
    std::string key = Upper(rt::trim(std::string_view(line).substr(0, colon)));
    // Only the first colon splits, so "IPv6Address: fe80::1" keeps "fe80::1" whole.
    std::string val = rt::trim(std::string_view(line).substr(colon + 1));

    if (key == "IPADDRESS") {
      p.IP = rt::IP::parse(val);
    } else if (key == "SUBNETMASK") {
      p.PrefixLen = static_cast<int>(Number(val, 32));
    } else if (key == "GATEWAY") {
      p.Gateway = rt::IP::parse(val);
    } else if (key == "ROUTES") {
      p.Routes = List(val);
    } else if (key == "EXCLUDE ROUTES") {
      p.ExcludeRoutes = List(val);
    } else if (key == "DOMAINROUTES") {
      p.DomainRoutes = List(val);
    } else if (key == "DNS") {
      p.DNS = IpList(val);
    } else if (key == "WINS") {
      p.WINS = IpList(val);
    } else if (key == "IPV6ADDRESS") {
      p.IPv6Address = val;
    } else if (key == "PREFIXLENGTH") {
      p.IPv6PrefixLen = static_cast<int>(Number(val, 128));
    } else if (key == "IPV6GATEWAY") {
      p.IPv6Gateway = val;
    } else if (key == "IPV6ROUTES") {
      p.IPv6Routes = List(val);
    } else if (key == "EXCLUDE IPV6ROUTES") {
      p.IPv6ExcludeRoutes = List(val);
    } else if (key == "IPV6DNS") {
      p.IPv6DNS = List(val);
    } else if (key == "RESTRICT") {
      p.Restrict = Truth(val);
    } else if (key == "IPV6RESTRICT") {
      p.IPv6Restrict = Truth(val);
    } else if (key == "KEEPALIVETIME") {
      // Bounded so that the interval never overflows the clock's range.
      int64_t secs = Number(val, int64_t{1} << 31);
      // A zero or invalid interval leaves KeepAlive as it was.
      if (secs > 0) p.KeepAlive = std::chrono::seconds(secs);
    }
  }
  if (require_addr) {
    // Each family needs all three fields; one complete family is enough.
    bool v4 = p.IP && p.PrefixLen != 0 && p.Gateway;
    bool v6 = !p.IPv6Address.empty() && p.IPv6PrefixLen != 0 && !p.IPv6Gateway.empty();
    if (!v4 && !v6) return rt::fail(rt::Error("tunnel: the response has no ip/mask or gateway"));
  }
  return p;
}

}  // namespace h3c::svpn::tunnel
