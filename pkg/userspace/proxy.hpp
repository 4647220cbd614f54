#pragma once
// Seam between the in-process engine and the local proxy servers: the servers only need a
// way to dial (host, port), for tunnels and forward requests alike; the engine supplies a
// dial through its stack, the routed proxy a dial through its rules.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/async_stream.hpp"

namespace userspace {

using DialFunc = std::function<rt::Result<rt::StreamPtr>(const rt::Context& ctx, const std::string& host, uint16_t port)>;

// One server per listener. It sniffs the first byte of each client: SOCKS5 or HTTP proxy.
class ProxyServer {
 public:
  virtual ~ProxyServer() = default;
  virtual std::string Address() const = 0;
  // Stops accepting, closes every connection it still serves and joins its tasks. Prompt.
  virtual void Close() = 0;
};

struct ServerSetup {
  DialFunc Dial;            // blocking: used on a worker thread when AsyncDial is empty
  AsyncDialFunc AsyncDial;  // the dial for tasks on the loop
  rt::Context Ctx = rt::Context::background();  // bounds the dials (the engine's context)
  rt::Logf Log;
  Loop* Lp = nullptr;  // the loop to serve on; null: the server runs a loop of its own
};

// Starts the accept loop on `ln`: every client is a task on the loop. Close it from a
// thread other than the loop's.
std::unique_ptr<ProxyServer> StartProxyServer(std::unique_ptr<rt::TcpListener> ln, ServerSetup setup);
// A server on its own loop over a blocking dial function.
std::unique_ptr<ProxyServer> StartProxyServer(std::unique_ptr<rt::TcpListener> ln, DialFunc dial, rt::Context ctx,
                                              rt::Logf log);

}  // namespace userspace
