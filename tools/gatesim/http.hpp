#pragma once
// Just enough HTTP/1.1 for a gateway's web endpoints: one request at a time on a kept-alive
// connection, bodies by Content-Length, bounded heads and bodies.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/stream.hpp"

namespace tools::gatesim {

struct HttpRequest {
  std::string Method, Target, Version;
  std::string Path, Query;  // target split at "?"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // First header of that name (any case), trimmed; empty when absent.
  std::string GetHeader(std::string_view name) const;
  // All values of a header, in order.
  std::vector<std::string> HeadersNamed(std::string_view name) const;
  bool GetKeepAlive() const;
  // The value of cookie `name` from the Cookie headers, or nullopt.
  std::optional<std::string> GetCookie(std::string_view name) const;
};

struct HttpResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

inline constexpr size_t MaxHead = 64 * 1024;
inline constexpr size_t MaxBody = 1024 * 1024;

// Reads the rest of a request whose first line was already read (so that a caller can look
// at the method first). Sends "100 Continue" when the client waits for it.
rt::Result<HttpRequest> ReadHttpRequest(rt::BufferedStream& s, std::string_view first_line);

// Writes the status line, the headers, Content-Length, Connection and the body.
rt::Result<> WriteHttpResponse(rt::Stream& s, const HttpResponse& r, bool keep_alive, bool head_only = false);

std::string HttpReason(int status);

class Events;

// Serves one connection: request after request while the client keeps it alive, until it
// leaves, idles out between requests or sends what cannot be read (answered 400, with an
// "http bad-request" event). `takeover`, when given, sees each request's first line first
// and may take the rest of the connection (a tunnel handshake); it then returns true.
void ServeHttp(rt::BufferedStream& bs, Events& events, const std::function<HttpResponse(const HttpRequest&)>& handle,
               const std::function<bool(const std::string& first_line)>& takeover = nullptr);

// application/x-www-form-urlencoded: the value of `key`, decoded; nullopt when absent or
// malformed.
std::optional<std::string> FormValue(std::string_view body, std::string_view key);

}  // namespace tools::gatesim
