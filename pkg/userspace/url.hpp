#pragma once
// URLs as the forward client and the fallback-proxy setting need them: absolute http URLs,
// origin-form targets and relative Location references.
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace userspace {

struct Url {
  std::string scheme;    // as written; compare with to_lower
  std::string userinfo;  // "user:pw" (never used for authentication)
  std::string host;      // without brackets
  std::string port;      // digits, empty when absent
  std::string path;      // raw, as written
  std::string query;     // without '?'
  std::string fragment;  // without '#'
  std::string opaque;    // "mailto:x" style URLs keep "x" here
  bool has_authority = false;
  bool has_query = false;
  bool has_fragment = false;

  // host[:port] with an IPv6 host in brackets, as the Host header carries it.
  std::string authority() const;
  // "/path?query" (origin form); "/" when the path is empty.
  std::string request_target() const;
  std::string text() const;
};

// Parses a URL reference. Errors read like `parse "text": reason`.
rt::Result<Url> parseUrl(std::string_view text);

// Resolves `ref` against `base` (reference resolution with dot-segment removal).
rt::Result<Url> resolveUrl(const Url& base, std::string_view ref);

}  // namespace userspace
