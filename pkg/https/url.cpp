#include "pkg/https/url.hpp"

#include <algorithm>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/url/url.hpp"

namespace https {

const rt::Error ErrNotAbsolute("not an absolute URL");

namespace {

// What a host name may not hold; a request must not carry it further.
bool BadHostChar(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || std::string_view(R"("#%&'()*+,/:;<=>?@[\]^`{|}!$)").find(static_cast<char>(c)) != std::string_view::npos;
}

rt::Error Bad(std::string_view url, std::string_view why) { return rt::errorf("parse {}: {}", rt::quote(url), why); }

// `s` with every byte that `keep` refuses as %XX, and a space as '+' when `plus`.
template <typename Keep>
std::string Escape(std::string_view s, Keep keep, bool plus) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus) {
      out += '+';
    } else {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

// Bytes a request line cannot carry as they are (spaces, controls, non-ASCII) as %XX.
std::string EscapeUnsafe(std::string_view s) {
  return Escape(s, [](unsigned char c) { return c > 0x20 && c < 0x7f; }, false);
}

}  // namespace

rt::Result<Url> ParseUrl(std::string_view text) {
  auto u = url::ParseUrl(text);
  if (!u) return rt::fail(u.error());
  if (u->Scheme.empty() || !u->HasAuthority || u->Host.empty())
    return rt::fail(rt::Error(Bad(text, ErrNotAbsolute.message()).message(), ErrNotAbsolute));
  bool literal6 = u->Host.find(':') != std::string::npos;
  if (literal6 ? !rt::IP::parse(u->Host) : std::any_of(u->Host.begin(), u->Host.end(), [](char c) {
        return BadHostChar(static_cast<unsigned char>(c));
      }))
    return rt::fail(Bad(text, "bad host name"));
  if (!u->Port.empty() && (u->Port.size() > 5 || std::stoi(u->Port) > 65535)) return rt::fail(Bad(text, "port out of range"));
  Url out{rt::to_lower(u->Scheme), rt::to_lower(literal6 ? "[" + u->Host + "]" : u->Host), u->Port, u->Path};
  // push_back, not = "/": GCC 12 warns falsely (-Wrestrict) on assigning a literal here.
  if (out.Path.empty()) out.Path.push_back('/');
  return out;
}

bool IsIpLiteral(std::string_view host) {
  if (host.starts_with('[')) return true;
  return rt::IP::parse4(host).has_value();
}

rt::Result<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
  auto b = url::ParseUrl(base);
  if (!b) return rt::fail(b.error());
  auto r = url::ResolveUrl(*b, reference);
  if (!r) return rt::fail(r.error());
  r->HasFragment = false;  // never sent
  return EscapeUnsafe(r->Text());
}

std::string QueryEscape(std::string_view s) {
  return Escape(
      s,
      [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~';
      },
      true);
}

}  // namespace https
