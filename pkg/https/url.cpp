#include "pkg/https/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/text.hpp"

namespace https {

const rt::Error ErrNotAbsolute("not an absolute URL");

rt::Result<Url> ParseUrl(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return rt::fail(rt::Error("cannot allocate a URL"));
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    std::string msg = fmt::format("parse {}: {}", rt::quote(url), curl_url_strerror(rc));
    return rt::fail(rc == CURLUE_NO_HOST ? rt::Error(msg, ErrNotAbsolute) : rt::Error(msg));
  }
  auto part = [&](CURLUPart p) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || !v) return {};
    std::string s = v;
    curl_free(v);
    return s;
  };
  Url out{rt::to_lower(part(CURLUPART_SCHEME)), rt::to_lower(part(CURLUPART_HOST)), part(CURLUPART_PORT),
          part(CURLUPART_PATH)};
  if (out.Scheme.empty() || out.Host.empty())
    return rt::fail(rt::Error(fmt::format("parse {}: {}", rt::quote(url), ErrNotAbsolute.message()), ErrNotAbsolute));
  // push_back, not = "/": GCC 12 warns falsely (-Wrestrict) on assigning a literal here.
  if (out.Path.empty()) out.Path.push_back('/');
  return out;
}

bool IsIpLiteral(std::string_view host) {
  if (host.starts_with('[')) return true;
  return rt::IP::parse4(host).has_value();
}

rt::Result<std::string> ResolveUrl(std::string_view base, std::string_view reference) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return rt::fail(rt::Error("cannot allocate a URL"));
  std::string b(base), r(reference);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), 0); rc != CURLUE_OK)
    return rt::fail(rt::errorf("parse {}: {}", rt::quote(base), curl_url_strerror(rc)));
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE); rc != CURLUE_OK)
    return rt::fail(rt::errorf("parse {}: {}", rt::quote(reference), curl_url_strerror(rc)));
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || !v)
    return rt::fail(rt::errorf("parse {}: no URL", rt::quote(reference)));
  std::string out = v;
  curl_free(v);
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

}  // namespace https
