/*
 * Keeps cookies from Set-Cookie headers and from callers, and chooses the ones a request URL
 * should carry. SetFromHeader parses the name, value and attributes and checks a Domain attribute
 * against the request host. It then hands the cookie to Store, which, under the jar's mutex,
 * purges expired entries, replaces a cookie of the same name, domain and path in place, and evicts
 * the oldest cookie when the jar is full. For picks matches by domain, path, expiry and Secure,
 * and puts the longest paths first and older cookies before newer ones; Get and Header are built
 * on it.
 */
#include "pkg/https/cookie_jar.hpp"

#include <algorithm>
#include <charconv>

#include "pkg/https/url.hpp"
#include "pkg/rt/text.hpp"

namespace https {

namespace {

using SysClock = std::chrono::system_clock;

// RFC 6265 5.1.1: the first time, day, month and year found among the date's tokens, in any
// of the forms servers write (RFC 1123, RFC 850, asctime); nothing when one is missing or
// out of range.
std::optional<SysClock::time_point> ParseCookieDate(std::string_view text) {
  // Colons, digits and letters fall outside these ranges, so a time such as 08:49:37 stays one
  // token.
  auto delimiter = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == 0x09 || (u >= 0x20 && u <= 0x2f) || (u >= 0x3b && u <= 0x40) || (u >= 0x5b && u <= 0x60) ||
           (u >= 0x7b && u <= 0x7e);
  };
  // Up to `max` leading digits of `tok`, as a number; -1 when there are fewer than `min`.
  auto digits = [](std::string_view tok, size_t min, size_t max, size_t* used = nullptr) {
    size_t n = 0;
    int v = 0;
    while (n < tok.size() && n < max && tok[n] >= '0' && tok[n] <= '9') v = v * 10 + (tok[n++] - '0');
    if (used) *used = n;
    // A digit past `max` rejects the whole token: "123" with a maximum of 2 gives -1, not 12.
    // Trailing non-digits are allowed, so "6th" gives 6.
    return n < min || (n < tok.size() && tok[n] >= '0' && tok[n] <= '9') ? -1 : v;
  };
  static constexpr std::string_view Months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  int hour = -1, minute = -1, second = -1, day = -1, month = -1, year = -1;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && delimiter(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !delimiter(text[i])) i++;
    std::string_view tok = text.substr(start, i - start);
    if (tok.empty()) continue;
    if (hour < 0) {
      size_t a = 0, b = 0, c = 0;
      int h = digits(tok, 1, 2, &a);
      // "08:49:37" gives h=8 with a=2, then m=49 with b=2, then sec=37 from the text after the
      // second colon.
      if (h >= 0 && a < tok.size() && tok[a] == ':') {
        int m = digits(tok.substr(a + 1), 1, 2, &b);
        if (m >= 0 && a + 1 + b < tok.size() && tok[a + 1 + b] == ':') {
          int sec = digits(tok.substr(a + 2 + b), 1, 2, &c);
          if (sec >= 0) {
            hour = h, minute = m, second = sec;
            continue;
          }
        }
      }
    }
    // The first token of one or two digits becomes the day. In "Sun, 06 Nov 1994", "06" is the
    // day, while "1994" fails here and falls through to the year.
    if (day < 0) {
      if (int d = digits(tok, 1, 2); d >= 0) {
        day = d;
        continue;
      }
    }
    // The month is matched case-insensitively on its first three letters, so "November" and "NOV"
    // both work.
    if (month < 0 && tok.size() >= 3) {
      auto m = std::find(std::begin(Months), std::end(Months), rt::to_lower(tok.substr(0, 3)));
      if (m != std::end(Months)) {
        month = static_cast<int>(m - std::begin(Months));
        continue;
      }
    }
    if (year < 0) {
      if (int y = digits(tok, 2, 4); y >= 0) year = y;
    }
  }
  // Two-digit years: "94" becomes 1994 and "05" becomes 2005. A three-digit year stays below 1601
  // and is refused.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  // Minute and second are always set together with hour, so once hour is known they cannot be
  // negative.
  if (hour < 0 || day < 1 || day > 31 || month < 0 || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Refuses dates that do not exist, such as 30 Feb or 31 Apr.
  if (!ymd.ok()) return std::nullopt;
  return time_point_cast<SysClock::duration>(sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second));
}

// RFC 6265 5.1.4: the directory of the request path.
std::string DefaultPath(std::string_view path) {
  // "/a/b/c" gives "/a/b"; "/a", "" and "x" give "/".
  if (path.empty() || path.front() != '/') return "/";
  auto slash = path.rfind('/');
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool DomainMatches(std::string_view host, const Cookie& c) {
  if (host == c.Domain) return true;
  if (c.HostOnly || IsIpLiteral(host)) return false;
  return host.size() > c.Domain.size() && host.ends_with(c.Domain) && host[host.size() - c.Domain.size() - 1] == '.';
}

bool PathMatches(std::string_view path, std::string_view cookie_path) {
  if (path == cookie_path) return true;
  if (!path.starts_with(cookie_path)) return false;
  // Stored paths always begin with "/". A cookie path of "/a" matches "/a/b" but not "/ab"; "/a/"
  // matches "/a/b".
  return cookie_path.back() == '/' || path[cookie_path.size()] == '/';
}

// A cookie without an expiry lasts for the jar's lifetime; an expiry equal to now already counts
// as past.
bool Expired(const Cookie& c, SysClock::time_point now) { return c.Expires && *c.Expires <= now; }

// A token that can stand as a cookie name, or a value that cannot end the header early.
bool Clean(std::string_view s, bool name) {
  for (unsigned char ch : s)
    if (ch < 0x21 || ch == 0x7f || ch == ';' || ch == ',' || (name && ch == '=')) return false;
  return true;
}

}  // namespace

void CookieJar::SetFromHeader(std::string_view url, std::string_view set_cookie) {
  auto u = ParseUrl(url);
  if (!u) return;
  auto semi = set_cookie.find(';');
  std::string_view pair = set_cookie.substr(0, semi);
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  Cookie c;
  c.Name = rt::trim(pair.substr(0, eq));
  c.Value = rt::trim(pair.substr(eq + 1));
  auto parts = semi == std::string_view::npos ? std::vector<std::string>{} : rt::split_any(set_cookie.substr(semi + 1), ";");
  // Headers without "=", with an empty or unclean name, or with name plus value over
  // MaxCookieBytes are dropped silently.
  if (c.Name.empty() || c.Name.size() + c.Value.size() > MaxCookieBytes || !Clean(c.Name, true)) return;

  std::string domain;
  std::optional<std::string> path;
  std::optional<SysClock::time_point> expires, max_age;
  for (size_t i = 0; i < parts.size(); i++) {
    std::string_view attr = parts[i];
    auto aeq = attr.find('=');
    std::string key = rt::trim(attr.substr(0, aeq));
    std::string val = aeq == std::string_view::npos ? std::string() : rt::trim(attr.substr(aeq + 1));
    if (rt::equal_fold(key, "domain")) {
      domain = rt::to_lower(val);
      // ".example.com" is stored as "example.com". For an attribute that appears twice, the later
      // one wins.
      if (domain.starts_with('.')) domain.erase(0, 1);
    } else if (rt::equal_fold(key, "path")) {
      path = val;
    } else if (rt::equal_fold(key, "expires")) {
      expires = ParseCookieDate(val);
    } else if (rt::equal_fold(key, "max-age")) {
      long long secs = 0;
      auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), secs);
      if (ec == std::errc() && p == val.data() + val.size() && !val.empty()) {
        // Far-future ages are capped so the arithmetic cannot overflow.
        secs = std::min<long long>(secs, 400LL * 24 * 3600);
        // A zero or negative Max-Age sets the minimum time point, so Store deletes the matching
        // cookie. The cap is 400 days (34,560,000 s), and non-numeric values are ignored.
        max_age = secs <= 0 ? SysClock::time_point::min() : SysClock::now() + std::chrono::seconds(secs);
      }
    } else if (rt::equal_fold(key, "secure")) {
      c.Secure = true;
    }
  }
  if (domain.empty()) {
    c.Domain = u->Host;
  } else {
    // A cookie for a domain the host is not inside (or for a parent of an address) is refused.
    Cookie probe;
    probe.Domain = domain;
    probe.HostOnly = false;
    // For host a.example.com, Domain=example.com is accepted and Domain=other.com is refused. An
    // IP host is accepted only with a Domain equal to itself.
    if (!DomainMatches(u->Host, probe)) return;
    c.Domain = domain;
    c.HostOnly = false;
  }
  // A Path attribute that does not begin with "/" is ignored in favour of the request's directory.
  c.Path = path && path->starts_with('/') ? *path : DefaultPath(u->Path);
  // Max-Age overrides Expires whatever order they came in.
  c.Expires = max_age ? max_age : expires;
  Store(std::move(c));
}

rt::Error CookieJar::Set(std::string_view url, std::string_view name, std::string_view value) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  if (name.empty() || !Clean(name, true)) return rt::errorf("https: invalid cookie name {}", rt::quote(name));
  if (!Clean(value, false)) return rt::errorf("https: invalid value for cookie {}", rt::quote(name));
  if (name.size() + value.size() > MaxCookieBytes) return rt::errorf("https: cookie {} is too large", rt::quote(name));
  // A cookie set by the caller covers the URL's host and path "/", and has no expiry.
  Store(Cookie{std::string(name), std::string(value), u->Host, "/", true, false, std::nullopt});
  return {};
}

void CookieJar::Store(Cookie c) {
  std::lock_guard lk(mu_);
  auto now = SysClock::now();
  // Purging first means the MaxCookies limit counts only live cookies.
  std::erase_if(entries_, [&](const Entry& e) { return Expired(e.C, now); });
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.C.Name == c.Name && e.C.Domain == c.Domain && e.C.Path == c.Path;
  });
  // An already-expired cookie is never stored; it only removes the cookie it would replace.
  if (Expired(c, now)) {
    if (same != entries_.end()) entries_.erase(same);
    return;
  }
  if (same != entries_.end()) {
    // A replaced cookie keeps its place among the others.
    same->C = std::move(c);
    return;
  }
  // Replacements keep their slot, so the front entry is the one first inserted longest ago. next_
  // numbers each new entry for the ordering in For.
  if (entries_.size() >= MaxCookies) entries_.erase(entries_.begin());
  entries_.push_back({std::move(c), next_++});
}

std::vector<Cookie> CookieJar::For(std::string_view url) const {
  auto u = ParseUrl(url);
  if (!u) return {};
  auto now = SysClock::now();
  // The pointers point into entries_ and are used only under the lock; the cookies are copied out
  // before it is released.
  std::vector<const Entry*> hits;
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    if (Expired(e.C, now) || !DomainMatches(u->Host, e.C) || !PathMatches(u->Path, e.C.Path)) continue;
    if (e.C.Secure && u->Scheme != "https") continue;
    hits.push_back(&e);
  }
  // For example, a cookie for "/a/b" comes before one for "/", and among equal path lengths the
  // older cookie comes first.
  std::stable_sort(hits.begin(), hits.end(), [](const Entry* a, const Entry* b) {
    if (a->C.Path.size() != b->C.Path.size()) return a->C.Path.size() > b->C.Path.size();
    return a->Created < b->Created;
  });
  std::vector<Cookie> out;
  for (auto* e : hits) out.push_back(e->C);
  return out;
}

// Returns the first match in For's order, so the cookie with the longest path wins among those
// with the same name.
std::optional<std::string> CookieJar::Get(std::string_view url, std::string_view name) const {
  for (auto& c : For(url))
    if (c.Name == name) return c.Value;
  return std::nullopt;
}

// Pairs are joined as "a=1; b=2"; the result is empty when nothing matches or the URL does not
// parse.
std::string CookieJar::Header(std::string_view url) const {
  std::string out;
  for (auto& c : For(url)) {
    if (!out.empty()) out += "; ";
    out += c.Name + "=" + c.Value;
  }
  return out;
}

}  // namespace https
