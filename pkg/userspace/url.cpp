/*
 * Parses URL text into its parts, writes the parts back as text and resolves a reference against a
 * base URL. parseUrl takes the text apart from the outside in: the fragment first, then the
 * scheme, then the query, and then either an opaque rest or an authority followed by a path.
 * resolveUrl parses the reference and builds the target from the reference's parts, the base's
 * parts, or both, depending on which parts the reference has. remove_dots and merge_paths produce
 * the target path. Url::text reverses parseUrl, and Url::authority re-adds the brackets that
 * parseUrl strips from a host.
 */
#include "pkg/userspace/url.hpp"

#include "pkg/rt/text.hpp"

namespace userspace {

namespace {

// A scheme must start with a letter; after that, digits, '+', '-' and '.' are also accepted.
bool scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

rt::Error parse_error(std::string_view text, std::string_view why) {
  return rt::errorf("parse {}: {}", rt::quote(text), why);
}

// Removes "." and ".." segments of an absolute path.
std::string remove_dots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // Leading "../" and "./" of a relative remainder are dropped without touching out, and "/./"
    // collapses to "/".
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removing two characters from "/./x" leaves "/x", so the next segment keeps its slash.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Removes the last segment already written: out "/a/b" becomes "/a". When out has no '/',
      // all of it goes.
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment: a leading slash and everything up to the next slash. Worked example:
      // "/a/b/../c" writes "/a", then "/a/b"; "/../c" then becomes "/c" and cuts out back to "/a";
      // the final result is "/a/c".
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string merge_paths(const Url& base, std::string_view ref_path) {
  // A base with an authority but no path acts as the root, so ref "b" becomes "/b".
  if (base.has_authority && base.path.empty()) return "/" + std::string(ref_path);
  // Otherwise the base keeps everything up to and including its last slash: base "/a/b" with ref
  // "c" gives "/a/c". A base path with no slash gives the ref alone.
  auto cut = base.path.rfind('/');
  if (cut == std::string::npos) return std::string(ref_path);
  return base.path.substr(0, cut + 1) + std::string(ref_path);
}

}  // namespace

std::string Url::authority() const {
  // A host that contains ':' can only have come from brackets, so the brackets are put back before
  // any port is added.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port.empty() ? h : h + ":" + port;
}

std::string Url::request_target() const {
  std::string t = path.empty() ? "/" : path;
  if (has_query) t += "?" + query;
  return t;
}

std::string Url::text() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  // An opaque part stands in place of both the authority and the path.
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (has_authority) {
      s += "//";
      if (!userinfo.empty()) s += userinfo + "@";
      s += authority();
    }
    s += path;
  }
  if (has_query) s += "?" + query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

rt::Result<Url> parseUrl(std::string_view text) {
  // Control characters and DEL are rejected before any splitting.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return rt::fail(parse_error(text, "net/url: invalid control character in URL"));
  Url u;
  std::string_view rest = text;
  // The fragment is cut off first, so a '?' or ':' after the '#' belongs to the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    u.has_fragment = true;
    rest = rest.substr(0, h);
  }
  // Scheme: letters first, then up to the first ':' that comes before any '/', '?'.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    // The first ':' counts only when every character before it is a scheme character. "/a:b" stops
    // at '/', so it has no scheme. "x1:y" gives scheme "x1".
    if (c == ':') {
      if (i == 0) return rt::fail(parse_error(text, "missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!scheme_char(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  // Text with a scheme whose rest does not start with '/' is opaque. For example, "mailto:a@b?s"
  // gives opaque "a@b", and its query was already taken off.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  // The authority runs up to the first '/', or to the end when there is none.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.has_authority = true;
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits off the userinfo, so the userinfo may itself contain '@'.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    std::string_view port_part;
    // A bracketed host is stored without its brackets. Only ':' may follow the ']'.
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return rt::fail(parse_error(text, "missing ']' in host"));
      u.host = std::string(auth.substr(1, close - 1));
      port_part = auth.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':')
        return rt::fail(parse_error(text, fmt::format("invalid port {} after host", rt::quote(port_part))));
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      u.host = std::string(auth.substr(0, c));
      port_part = auth.substr(c);
    } else {
      u.host = std::string(auth);
    }
    // The port must be digits only. A bare ':' is accepted and leaves the port empty.
    if (!port_part.empty()) {
      for (char c : port_part.substr(1))
        if (c < '0' || c > '9') return rt::fail(parse_error(text, fmt::format("invalid port {} after host", rt::quote(port_part))));
      u.port = std::string(port_part.substr(1));
    }
  }
  u.path = std::string(rest);
  return u;
}

rt::Result<Url> resolveUrl(const Url& base, std::string_view ref_text) {
  auto r = parseUrl(ref_text);
  if (!r) return r;
  Url ref = std::move(*r);
  Url t;
  // A reference with its own scheme replaces the base entirely. Only a non-opaque path has its dot
  // segments removed.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = ref.opaque.empty() ? remove_dots(ref.path) : ref.path;
    return t;
  }
  t.scheme = base.scheme;
  // A reference with an authority keeps only the base's scheme.
  if (ref.has_authority) {
    t.has_authority = true;
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.port = ref.port;
    t.path = remove_dots(ref.path);
    t.query = ref.query;
    t.has_query = ref.has_query;
  } else {
    t.has_authority = base.has_authority;
    t.userinfo = base.userinfo;
    t.host = base.host;
    t.port = base.port;
    // An empty reference path keeps the base path, and keeps the base query unless the reference
    // brings its own query.
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.has_query ? ref.query : base.query;
      t.has_query = ref.has_query || base.has_query;
    } else {
      // An absolute reference path is used as it is; a relative one is joined to the base path
      // first.
      t.path = remove_dots(ref.path.starts_with("/") ? ref.path : merge_paths(base, ref.path));
      t.query = ref.query;
      t.has_query = ref.has_query;
    }
  }
  // The fragment always comes from the reference, even when it has none.
  t.fragment = ref.fragment;
  t.has_fragment = ref.has_fragment;
  return t;
}

}  // namespace userspace
