#pragma once
// The control plane's HTTPS client on libcurl: one cookie jar per client, no redirects
// followed, no proxy from the environment, one overall timeout per request, and a 1 MiB
// limit on every response body.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace h3c::svpn::control {

struct HTTPOptions {
  bool Insecure = false;   // skip certificate and host name verification
  rt::Duration Timeout{};  // per request, as a whole; 30 s when zero
  // Trust anchors in PEM instead of the system store (gateways with a private CA, tests).
  std::string RootCAs;
};

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  // "Name: value" lines. These are the only headers sent besides Host, Content-Length
  // and the jar's Cookie.
  std::vector<std::string> Headers;
  std::optional<std::string> Body;
  // Cookie pairs ("name=value") sent together with the jar's cookies in one header.
  std::string Cookie;
};

struct HTTPResponse {
  long Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string Body;                                          // at most BodyLimit bytes
  // The transfer failed after the header block arrived: reading the body failed.
  rt::Error BodyErr;

  // Every value of the header, case-insensitive name.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value or "".
  std::string Get(std::string_view name) const;
};

class HTTPClient {
 public:
  static constexpr size_t BodyLimit = 1 << 20;

  explicit HTTPClient(HTTPOptions opts);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Safe for concurrent use. A failure before the response header arrived is an error;
  // its cause is ErrTimeout for a timeout and the context's error for a cancellation.
  rt::Result<HTTPResponse> Do(const rt::Context& ctx, const HTTPRequest& req);

 private:
  struct Shared;
  HTTPOptions opts_;
  std::unique_ptr<Shared> sh_;
};

}  // namespace h3c::svpn::control
