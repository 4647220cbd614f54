#pragma once
// An in-memory cookie jar for one HTTPS client: what gateways set is kept and sent back to
// the same host, and a family can read or plant a named cookie itself (a session cookie
// from an earlier run, a cookie learned from a page body). No public-suffix list: the jar
// only ever talks to the one gateway its client was made for.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"

namespace https {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Domain;  // lower case, no leading dot
  std::string Path;
  bool HostOnly = true;  // sent to Domain exactly, not to its subdomains
  bool Secure = false;   // sent over https only
  // Absent for a session cookie, which lives as long as the jar.
  std::optional<std::chrono::system_clock::time_point> Expires;
};

class CookieJar {
 public:
  // Bounds on what a peer can make the jar hold.
  static constexpr size_t MaxCookies = 1000;
  static constexpr size_t MaxCookieBytes = 4096;  // name and value together

  // Takes one Set-Cookie header value received from `url`. A cookie the RFC 6265 rules
  // refuse (no name, a Domain the host is not inside, too big) is ignored; one that has
  // expired removes the stored cookie of the same name, domain and path.
  void SetFromHeader(std::string_view url, std::string_view set_cookie);

  // Stores name=value for the URL's host with path "/", as a session cookie, replacing
  // the cookie of that name, host and path.
  rt::Error Set(std::string_view url, std::string_view name, std::string_view value);

  // The cookies a request to `url` carries: longest path first, then oldest first.
  std::vector<Cookie> For(std::string_view url) const;
  // The value of the first cookie named `name` that For(url) returns.
  std::optional<std::string> Get(std::string_view url, std::string_view name) const;
  // For(url) as the value of a Cookie header ("a=1; b=2"); "" when there is none.
  std::string Header(std::string_view url) const;

 private:
  struct Entry {
    Cookie C;
    uint64_t Created;
  };
  void Store(Cookie c);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t next_ = 0;
};

}  // namespace https
