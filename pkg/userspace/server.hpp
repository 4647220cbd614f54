#pragma once
// What the proxy server hands to each served connection.
#include <boost/beast/core/flat_buffer.hpp>

#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/userspace/async_stream.hpp"
#include "pkg/userspace/conn.hpp"
#include "pkg/userspace/http_client.hpp"
#include "pkg/userspace/proxy.hpp"

namespace userspace {

// One served client and the connection opened for it; closing it ends both. Loop only.
struct Session {
  explicit Session(asio::ip::tcp::socket s) : Client(std::move(s)) {}
  SocketStream Client;
  AsyncStream* Remote = nullptr;  // while one is open
  bool Closed = false;

  void Close() {
    Closed = true;
    Client.Close();
    if (Remote) Remote->Close();
  }
};

struct ConnEnv {
  const rt::Context& Ctx;  // ends when the connection or the whole server is closed
  const AsyncDialFunc& Dial;
  HTTPClient& Client;  // forward requests, over the same dial
  const rt::Logf& Log;
  Loop& Lp;
};

// Serves one SOCKS5 client; `buf` holds the bytes read so far (the first is 0x05).
Awaitable<> HandleSocks(Session& s, boost::beast::flat_buffer& buf, const ConnEnv& env);

// Serves HTTP proxy requests until the client closes the connection, a CONNECT takes it
// over, or a request cannot be answered on the same connection. `buf` holds what was
// read so far.
Awaitable<> ServeHttp(Session& s, boost::beast::flat_buffer& buf, const ConnEnv& env);

// Dials for a session and bridges the client with the remote end; `early` is what the
// client sent after its request, which belongs to the remote. `reply_ok` goes to the
// client once the dial succeeded, `reply_failed` when it did not (then the error is logged
// as "<what>: <error>").
Awaitable<> DialAndBridge(Session& s, const ConnEnv& env, const std::string& host, uint16_t port,
                          boost::beast::flat_buffer& early, std::string_view reply_ok, std::string_view reply_failed,
                          const std::string& what);

}  // namespace userspace
