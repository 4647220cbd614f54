#pragma once
// What the proxy server hands to each served connection.
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/userspace/conn.hpp"
#include "pkg/userspace/pool.hpp"
#include "pkg/userspace/proxy.hpp"

namespace userspace {

struct ConnEnv {
  const rt::Context& Ctx;  // ends when the connection or the whole server is closed
  const DialFunc& Dial;
  HTTPClient* Client;  // forward requests; may be absent
  const rt::Logf& Log;
  TaskPool* Pool = nullptr;  // runs the second direction of a bridge; may be absent
};

// Serves one SOCKS5 client whose first byte (0x05) is still buffered in `c`.
void HandleSocks(rt::BufferedStream& c, const ConnEnv& env);

// Serves HTTP proxy requests on `c` until the client closes it, a CONNECT takes it over,
// or a request cannot be answered on the same connection.
void ServeHttp(rt::BufferedStream& c, const ConnEnv& env);

}  // namespace userspace
