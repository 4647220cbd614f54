#pragma once
// What the proxy server hands to each served connection.
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/userspace/conn.hpp"
#include "pkg/userspace/pool.hpp"
#include "pkg/userspace/proxy.hpp"

namespace userspace {

struct connEnv {
  const rt::Context& ctx;  // ends when the connection or the whole server is closed
  const dialFunc& dial;
  HTTPClient* client;  // forward requests; may be absent
  const rt::Logf& log;
  TaskPool* pool = nullptr;  // runs the second direction of a bridge; may be absent
};

// Serves one SOCKS5 client whose first byte (0x05) is still buffered in `c`.
void handleSOCKS(rt::BufferedStream& c, const connEnv& env);

// Serves HTTP proxy requests on `c` until the client closes it, a CONNECT takes it over,
// or a request cannot be answered on the same connection.
void serveHTTP(rt::BufferedStream& c, const connEnv& env);

}  // namespace userspace
