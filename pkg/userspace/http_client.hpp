#pragma once
// The forward client of the HTTP proxies: one new connection per request from its dial
// function, redirects followed, the response body streamed to the caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/proxy.hpp"

namespace userspace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method;
  std::string url;  // absolute http URL
  // Sent as given, except Host, Connection and the body framing, which the client sets.
  Headers headers;
  bool has_body = false;  // a body is sent, even an empty one (Content-Length: 0)
  std::string body;       // the whole body, or its first part when `more` is set
  // The rest of a body too large to keep: returns 0 at its end. Such a request cannot be
  // repeated, so a 307/308 redirect is handed back to the caller instead of followed.
  std::function<rt::Result<size_t>(rt::Bytes)> more;
  std::optional<uint64_t> length;  // total body length when known in advance
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  std::string reason;
  Headers headers;  // as received, in order
  bool has_body = false;
  std::optional<uint64_t> content_length;  // when the origin framed the body by length
  // The next piece of the body; 0 at its end. A body cut short is an error.
  virtual rt::Result<size_t> read(rt::Bytes buf) = 0;
  // Closes the connection to the origin.
  virtual void close() = 0;
};

class HTTPClient {
 public:
  static constexpr int kMaxRedirects = 10;
  explicit HTTPClient(dialFunc dial) : dial_(std::move(dial)) {}
  // Sends the request and returns the final response once its head has arrived. `ctx`
  // bounds the dials and closes the origin connection when it ends.
  rt::Result<std::unique_ptr<ClientResponse>> send(const rt::Context& ctx, ClientRequest req);

 private:
  dialFunc dial_;
};

}  // namespace userspace
