#pragma once
// SOCKS5 (RFC 1928), no authentication and CONNECT only: the server side for the local
// listeners and the client side for a SOCKS5 fallback proxy.
#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "pkg/rt/stream.hpp"
#include "pkg/userspace/async_stream.hpp"

namespace userspace {

struct SocksTarget {
  std::string Host;  // dotted IPv4, IPv6 text without brackets, or a name
  uint16_t Port = 0;
};

// Reads the greeting, answers "no authentication" whatever was offered, then reads the
// CONNECT request. `buf` holds what was read from `c` and not used yet, before and after:
// a client may send its first bytes for the target without waiting for our reply.
// A client that sent its request with the greeting is answered later, in the same write
// as the request's reply, so that it reads both at once: then `method_owed` comes back
// set, and the caller sends SocksMethodNoAuth first, whether the request succeeds or not.
Awaitable<rt::Result<SocksTarget>> Socks5Handshake(AsyncStream& c, boost::beast::flat_buffer& buf, bool& method_owed);

// The method choice ("no authentication").
extern const uint8_t SocksMethodNoAuth[2];
// The 10-byte replies the server sends after dialing: success, or code 5 for every failure.
extern const uint8_t SocksReplyOk[10];
extern const uint8_t SocksReplyRefused[10];

// Asks a SOCKS5 proxy on `c` to connect to host:port. Names go to the proxy unresolved.
rt::Result<> Socks5Connect(rt::Stream& c, const std::string& host, uint16_t port);

}  // namespace userspace
