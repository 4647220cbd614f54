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
  std::string Method;
  std::string Url;  // absolute http URL
  // Sent as given, except Host, Connection and the body framing, which the client sets.
  ::userspace::Headers Headers;
  bool HasBody = false;  // a body is sent, even an empty one (Content-Length: 0)
  std::string Body;       // the whole body, or its first part when `more` is set
  // The rest of a body too large to keep: returns 0 at its end. Such a request cannot be
  // repeated, so a 307/308 redirect is handed back to the caller instead of followed.
  std::function<rt::Result<size_t>(rt::Bytes)> More;
  std::optional<uint64_t> Length;  // total body length when known in advance
};

class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int Status = 0;
  std::string Reason;
  ::userspace::Headers Headers;  // as received, in order
  bool HasBody = false;
  std::optional<uint64_t> ContentLength;  // when the origin framed the body by length
  // The next piece of the body; 0 at its end. A body cut short is an error.
  virtual rt::Result<size_t> Read(rt::Bytes buf) = 0;
  // Closes the connection to the origin.
  virtual void Close() = 0;
};

class HTTPClient {
 public:
  static constexpr int MaxRedirects = 10;
  explicit HTTPClient(DialFunc dial) : dial_(std::move(dial)) {}
  // Sends the request and returns the final response once its head has arrived. `ctx`
  // bounds the dials and closes the origin connection when it ends.
  rt::Result<std::unique_ptr<ClientResponse>> Send(const rt::Context& ctx, ClientRequest req);

 private:
  DialFunc dial_;
};

}  // namespace userspace
