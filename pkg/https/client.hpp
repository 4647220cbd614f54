#pragma once
// The HTTP(S) client every gateway family's web login runs on (libcurl underneath, loaded
// for the first request: see web.hpp). One client per gateway connection: it owns the
// cookie jar, and its TLS, proxy and redirect settings hold for every request it sends.
// Requests block the calling task; cancelling the request's context aborts the transfer at
// once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/https/cookie_jar.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace https {

enum class TlsVersion { Default, Tls10, Tls11, Tls12, Tls13 };

enum class Redirects {
  None,    // a 3xx answer is returned as it is
  Follow,  // up to MaxRedirects hops; after 301, 302 or 303 a POST goes on as a GET without body
};

struct Options {
  // Bounds each request as a whole (connect, send, every redirect hop, the body); 30 s when zero.
  rt::Duration Timeout{};
  Redirects Redirect = Redirects::None;
  int MaxRedirects = 10;
  // Lowest protocol version offered; the highest is always the library's.
  TlsVersion MinTls = TlsVersion::Default;
  // OpenSSL cipher list for TLS 1.2 and below; empty keeps the library's.
  std::string Ciphers;
  // OpenSSL security level. Unset means the library's, except that a minimum of TLS 1.0 or
  // 1.1 means 0: OpenSSL refuses those versions at any higher level.
  std::optional<int> SecurityLevel;
  bool Insecure = false;  // skip certificate and host name verification
  // PEM certificates trusted in addition to the system's store (gateways with a private CA).
  std::string ExtraRootCAs;
  // Off: only ExtraRootCAs are trusted (a caller that pins one private CA).
  bool SystemRoots = true;
  // Use the proxy that http_proxy, HTTPS_PROXY, ALL_PROXY and NO_PROXY name; off means direct.
  bool ProxyFromEnv = false;
  // Bytes of a response body kept; the rest is cut off without an error.
  size_t BodyLimit = 1 << 20;
};

struct Request {
  std::string Method = "GET";
  std::string URL;  // absolute http or https URL
  // "Name: value" lines; besides these only Host, Content-Length and Cookie are sent.
  std::vector<std::string> Headers;
  std::optional<std::string> Body;
  // Cookie pairs ("a=1; b=2") sent first in the Cookie header, before the jar's cookies for
  // the URL. Kept across redirects to the same host only.
  std::string Cookie;
};

struct Response {
  long Status = 0;
  std::string URL;  // of the last hop
  std::vector<std::pair<std::string, std::string>> Headers;  // of the last hop, in arrival order
  std::string Body;                                          // at most Options::BodyLimit bytes
  bool Truncated = false;                                    // the body was longer than the limit
  // The transfer failed after the header block arrived: reading the body failed.
  rt::Error BodyErr;

  // Every value of the header; the name is compared without regard to case.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value or "".
  std::string Get(std::string_view name) const;
};

class Client {
 public:
  // Fails when ExtraRootCAs holds no certificate or MaxRedirects is negative.
  static rt::Result<std::shared_ptr<Client>> New(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe for concurrent use. A failure before a response header arrived is an error: its
  // cause is rt::ErrTimeout when the client's timeout ran out, and the context's error when
  // the context ended (its deadline included).
  rt::Result<Response> Do(const rt::Context& ctx, const Request& req);

  // Lets go of the connections, DNS answers and TLS sessions kept for the next request, and
  // of the web library with them, until the next request loads it again; the cookie jar
  // stays. For a client that has done its part for now (a session is up) and may be asked
  // again much later (a re-login, a logout). A request in flight finishes first.
  void CloseIdleConnections();

  // From now on requests to host:port connect to `address` without asking a resolver: the
  // session looked the name up itself. The entry is "host:port:address" (an IPv6 address
  // in brackets); a later pin replaces an earlier one, an empty one ends pinning.
  void PinAddress(std::string entry);

  CookieJar& Jar() { return jar_; }
  const Options& Settings() const { return opts_; }

 private:
  struct Anchors;
  struct Live;
  struct Hop;
  explicit Client(Options opts);
  rt::Result<std::shared_ptr<Live>> Session();
  rt::Result<Response> Transfer(const rt::Context& ctx, const Hop& hop, rt::TimePoint deadline, bool ctx_bound);

  Options opts_;
  CookieJar jar_;
  std::unique_ptr<Anchors> anchors_;
  std::mutex live_mu_;
  // The web library and a session of it, from the first request until CloseIdleConnections;
  // a request in flight holds its own reference.
  std::shared_ptr<Live> live_;
  std::mutex pin_mu_;
  std::string pin_;
};

}  // namespace https
