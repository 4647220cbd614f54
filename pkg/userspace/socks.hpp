#pragma once
// SOCKS5 (RFC 1928), no authentication and CONNECT only: the server side for the local
// listeners and the client side for a SOCKS5 fallback proxy.
#include <cstdint>
#include <string>

#include "pkg/rt/stream.hpp"

namespace userspace {

struct socksTarget {
  std::string host;  // dotted IPv4, IPv6 text without brackets, or a name
  uint16_t port = 0;
};

// Reads the greeting, answers "no authentication" whatever was offered, then reads the
// CONNECT request.
rt::Result<socksTarget> socks5Handshake(rt::Stream& c);

// The 10-byte replies the server sends after dialing: success, or code 5 for every failure.
extern const uint8_t kSocksReplyOK[10];
extern const uint8_t kSocksReplyRefused[10];

// Asks a SOCKS5 proxy on `c` to connect to host:port. Names go to the proxy unresolved.
rt::Result<> socks5Connect(rt::Stream& c, const std::string& host, uint16_t port);

}  // namespace userspace
