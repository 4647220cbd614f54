#pragma once
// URL references as written (absolute URLs, origin-form targets, relative Location values)
// and their resolution against a base: what the forward client, the fallback-proxy setting
// and the web client decide on.
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace url {

struct Url {
  std::string Scheme;    // as written; compare with to_lower
  std::string Userinfo;  // "user:pw" (never used for authentication)
  std::string Host;      // without brackets
  std::string Port;      // digits, empty when absent
  std::string Path;      // raw, as written
  std::string Query;     // without '?'
  std::string Fragment;  // without '#'
  std::string Opaque;    // "mailto:x" style URLs keep "x" here
  bool HasAuthority = false;
  bool HasQuery = false;
  bool HasFragment = false;

  // host[:port] with an IPv6 host in brackets, as the Host header carries it.
  std::string Authority() const;
  // "/path?query" (origin form); "/" when the path is empty.
  std::string RequestTarget() const;
  std::string Text() const;
};

// Parses a URL reference. Errors read like `parse "text": reason`.
rt::Result<Url> ParseUrl(std::string_view text);

// Resolves `ref` against `base` (reference resolution with dot-segment removal).
rt::Result<Url> ResolveUrl(const Url& base, std::string_view ref);

}  // namespace url
