/*
 * Splits a URL reference into its parts, prints it back and resolves one reference against a base.
 * ParseUrl cuts from the outside in: the fragment at the first '#', then a scheme, then the query
 * at the first '?', then an opaque part or an authority, leaving the path. ResolveUrl parses the
 * reference with ParseUrl and takes each part from the reference or the base, passing paths
 * through MergePaths and RemoveDots. Separate Has flags let an empty query or fragment still print
 * its '?' or '#'.
 */
#include "pkg/url/url.hpp"

#include "pkg/rt/text.hpp"

namespace url {

namespace {

// Only letters are allowed at position 0; later positions also take digits, '+', '-' and '.'.
bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

rt::Error ParseError(std::string_view text, std::string_view why) {
  return rt::errorf("parse {}: {}", rt::quote(text), why);
}

// Removes "." and ".." segments of an absolute path.
std::string RemoveDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Dropping two bytes turns '/./x' into '/x' and keeps the leading slash.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Removes the last segment already written, with its slash; if no slash was written, out is
      // emptied. Example: in '/a/b/../c' writes '/a' and '/b', then '/../c' leaves '/c' and cuts
      // out to '/a', giving '/a/c'.
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves one segment, with its leading slash if it has one, to out; the search for its end
      // starts past that slash.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string MergePaths(const Url& base, std::string_view ref_path) {
  // A base with an authority and an empty path merges as if its path were '/'.
  if (base.HasAuthority && base.Path.empty()) return "/" + std::string(ref_path);
  // Everything after the last slash of the base is replaced. Example: base '/a/b' with ref 'c'
  // gives '/a/c'; a base path with no slash is replaced whole.
  auto cut = base.Path.rfind('/');
  if (cut == std::string::npos) return std::string(ref_path);
  return base.Path.substr(0, cut + 1) + std::string(ref_path);
}

}  // namespace

std::string Url::Authority() const {
  // A host containing ':' is taken as IPv6 and bracketed: host '::1' with port '8080' gives
  // '[::1]:8080'.
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return Port.empty() ? h : h + ":" + Port;
}

std::string Url::RequestTarget() const {
  std::string t = Path.empty() ? "/" : Path;
  if (HasQuery) t += "?" + Query;
  return t;
}

std::string Url::Text() const {
  std::string s;
  if (!Scheme.empty()) s += Scheme + ":";
  // An opaque URL prints as scheme:opaque, with no authority or path.
  if (!Opaque.empty()) {
    s += Opaque;
  } else {
    if (HasAuthority) {
      s += "//";
      if (!Userinfo.empty()) s += Userinfo + "@";
      s += Authority();
    }
    s += Path;
  }
  if (HasQuery) s += "?" + Query;
  if (HasFragment) s += "#" + Fragment;
  return s;
}

rt::Result<Url> ParseUrl(std::string_view text) {
  // Any control byte or DEL anywhere rejects the whole text before parsing starts.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return rt::fail(ParseError(text, "net/url: invalid control character in URL"));
  Url u;
  std::string_view rest = text;
  // Cutting at the first '#' means a '?' after it belongs to the fragment.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(h + 1));
    u.HasFragment = true;
    rest = rest.substr(0, h);
  }
  // Scheme: letters first, then up to the first ':' that comes before any '/', '?'.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return rt::fail(ParseError(text, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    // A character that cannot be in a scheme ends the search with no scheme, so 'a/b:c' and '1:x'
    // parse as paths.
    if (!SchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.Query = std::string(rest.substr(q + 1));
    u.HasQuery = true;
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading '/', the remainder is opaque: 'mailto:x?y' gives Opaque 'x' and
  // Query 'y'.
  if (!u.Scheme.empty() && !rest.starts_with("/")) {
    u.Opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.HasAuthority = true;
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the userinfo, so an earlier '@' stays part of it.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.Userinfo = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    std::string_view port_part;
    // For a bracketed host, the text after ']' must be empty or begin with ':'.
    if (auth.starts_with("[")) {
      auto close = auth.find(']');
      if (close == std::string_view::npos) return rt::fail(ParseError(text, "missing ']' in host"));
      u.Host = std::string(auth.substr(1, close - 1));
      port_part = auth.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':')
        return rt::fail(ParseError(text, fmt::format("invalid port {} after host", rt::quote(port_part))));
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      u.Host = std::string(auth.substr(0, c));
      port_part = auth.substr(c);
    } else {
      u.Host = std::string(auth);
    }
    if (!port_part.empty()) {
      // The ':' is skipped before the digit check, so a bare trailing ':' leaves Port empty.
      for (char c : port_part.substr(1))
        if (c < '0' || c > '9') return rt::fail(ParseError(text, fmt::format("invalid port {} after host", rt::quote(port_part))));
      u.Port = std::string(port_part.substr(1));
    }
  }
  // The path is kept as written, possibly empty; dot segments are removed only by ResolveUrl.
  u.Path = std::string(rest);
  return u;
}

rt::Result<Url> ResolveUrl(const Url& base, std::string_view ref_text) {
  auto r = ParseUrl(ref_text);
  if (!r) return r;
  Url ref = std::move(*r);
  Url t;
  // A reference with a scheme is taken whole; only a non-opaque path loses its dot segments.
  if (!ref.Scheme.empty()) {
    t = ref;
    t.Path = ref.Opaque.empty() ? RemoveDots(ref.Path) : ref.Path;
    return t;
  }
  t.Scheme = base.Scheme;
  if (ref.HasAuthority) {
    t.HasAuthority = true;
    t.Userinfo = ref.Userinfo;
    t.Host = ref.Host;
    t.Port = ref.Port;
    t.Path = RemoveDots(ref.Path);
    t.Query = ref.Query;
    t.HasQuery = ref.HasQuery;
  } else {
    t.HasAuthority = base.HasAuthority;
    t.Userinfo = base.Userinfo;
    t.Host = base.Host;
    t.Port = base.Port;
    // An empty reference path keeps the base path, and the base query unless the reference has
    // one. Example: base '/a?x' with ref '#f' gives '/a?x#f'.
    if (ref.Path.empty()) {
      t.Path = base.Path;
      t.Query = ref.HasQuery ? ref.Query : base.Query;
      t.HasQuery = ref.HasQuery || base.HasQuery;
    } else {
      t.Path = RemoveDots(ref.Path.starts_with("/") ? ref.Path : MergePaths(base, ref.Path));
      t.Query = ref.Query;
      t.HasQuery = ref.HasQuery;
    }
  }
  // The fragment always comes from the reference, never from the base.
  t.Fragment = ref.Fragment;
  t.HasFragment = ref.HasFragment;
  return t;
}

}  // namespace url
