#pragma once
// The parts of an absolute http(s) URL that cookies and redirects are decided on.
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace https {

struct Url {
  std::string Scheme;  // lower case
  std::string Host;    // lower case; an IPv6 address keeps its brackets
  std::string Port;    // as written; "" when the URL names none
  std::string Path;    // "/" when the URL has none; without the query
};

// The cause of ParseUrl's error for a URL without a scheme or a host.
extern const rt::Error ErrNotAbsolute;

// Fails with "parse <url quoted>: <why>" for anything that is not an absolute URL with a host.
rt::Result<Url> ParseUrl(std::string_view url);

// True when host is an IPv4 or IPv6 address literal rather than a name.
bool IsIpLiteral(std::string_view host);

// A text as one component of a query or form (application/x-www-form-urlencoded): space
// as '+', bytes outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string QueryEscape(std::string_view s);

// A Location value taken against the URL it came from, as a browser would.
rt::Result<std::string> ResolveUrl(std::string_view base, std::string_view reference);

}  // namespace https
