#pragma once
// The forward client of the HTTP proxies, a task on the loop: connections from its dial
// function, redirects followed, the response body streamed to the caller. A client
// connection of the proxy keeps the origin connection of its last request for the next
// one to the same origin.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/rt/context.hpp"
#include "pkg/userspace/async_stream.hpp"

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
  std::function<Awaitable<rt::Result<size_t>>(rt::Bytes)> More;
  std::optional<uint64_t> Length;  // total body length when known in advance
};

// An origin connection kept between two requests of one proxy client. Loop only.
class OriginSlot {
 public:
  OriginSlot() = default;
  OriginSlot(const OriginSlot&) = delete;
  OriginSlot& operator=(const OriginSlot&) = delete;
  ~OriginSlot() { Drop(); }
  void Put(std::string key, std::shared_ptr<AsyncStream> conn);
  // The connection kept for `key`, if any; any other one is closed.
  std::shared_ptr<AsyncStream> Take(const std::string& key);
  void Drop();

 private:
  std::string key_;
  std::shared_ptr<AsyncStream> conn_;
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
  virtual Awaitable<rt::Result<size_t>> Read(rt::Bytes buf) = 0;
};

class HTTPClient {
 public:
  static constexpr int MaxRedirects = 10;
  HTTPClient(Loop& loop, AsyncDialFunc dial) : loop_(loop), dial_(std::move(dial)) {}
  // Sends the request and returns the final response once its head has arrived. `ctx`
  // bounds the dials and closes the origin connection when it ends. With a slot, a kept
  // connection to the same origin is used first, and the response's connection is kept
  // there once its body has been read to the end.
  Awaitable<rt::Result<std::unique_ptr<ClientResponse>>> Send(const rt::Context& ctx, ClientRequest req,
                                                               OriginSlot* slot = nullptr);

 private:
  Loop& loop_;
  AsyncDialFunc dial_;
};

}  // namespace userspace
