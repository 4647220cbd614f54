#pragma once
// The gateway a profile names, parsed once from what the user typed and handed as a value
// to every dial and web request of the session. Families differ only in what a missing
// port means.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace gateway {

enum class PortRule {
  Default443,  // no port written: 443 (the tunnel speaks TLS whatever the scheme)
  Required,    // no port written: refused
};

inline constexpr uint16_t DefaultPort = 443;

struct Address {
  std::string Scheme = "https";  // lower case; "https" when none was written
  std::string Host;              // name or literal, without brackets
  uint16_t Port = 0;             // as written, or the family's default
  bool PortWritten = false;
  std::string Path;  // from the first "/", "?" or "#" on; empty when none
  // The host's addresses: a literal's own from Parse, a name's from Resolve; the first is
  // the one dialled.
  std::vector<rt::IP> IPs;

  bool IsLiteral() const;
  // host:port with brackets around an IPv6 literal.
  std::string HostPort() const;
  // The host as a URL writes it: brackets around an IPv6 literal, the port only when one
  // was written.
  std::string Authority() const;
  // The web origin, scheme://Authority(): without a written port the web side uses the
  // scheme's own.
  std::string Origin() const;
  // The port the web origin is reached on.
  uint16_t WebPort() const;
  // What a socket connects to: the first resolved address and the port; HostPort() before
  // resolution.
  std::string DialAddress() const;
  // The first IPv4 address among IPs.
  std::optional<rt::IP> IPv4() const;
  // "host:port:address" for the web client, so that it connects where the session
  // resolved rather than asking a resolver again; empty for a literal and before
  // resolution.
  std::string WebPin() const;
};

// Parse's refusals of a text with no host in it, for callers that say so in words of their
// own (rt::is finds them through any wrapping).
extern const rt::Error ErrNoAddress;  // "invalid gateway address": nothing before the path
extern const rt::Error ErrNoHost;     // "gateway host is required": a port and no host

// What the user typed: blanks trimmed; an optional scheme before "://"; user information
// before "@" dropped; a host name (ASCII letters, digits, "-", ".") or an IP literal (IPv6
// in brackets); an optional decimal port from 1 to 65535; anything from the first "/", "?"
// or "#" is the path. Error texts say what is wrong in the user's words ("gateway port is
// required (expected host:port)", "invalid gateway host \"a_b\"").
rt::Result<Address> Parse(std::string_view text, PortRule rule);

}  // namespace gateway
