#pragma once
// The userspace engine: an in-process TCP/IP stack on the far side of a session's packet
// channel, with local proxy listeners whose outgoing connections it opens, so that a
// session works without root and without a kernel TUN interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/device/channel.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/stream.hpp"
#include "pkg/userspace/loop.hpp"
#include "pkg/userspace/pool.hpp"
#include "pkg/userspace/proxy.hpp"
#include "pkg/userspace/stack.hpp"

namespace userspace {

struct Config {
  std::shared_ptr<device::Channel> Device;  // tunnel side's channel; closed by Close
  std::optional<rt::IP> IP;                 // must be IPv4 (either form)
  int PrefixLen = 0;                        // outside 1..32 means 32
  int MTU = 0;                              // <= 0 means 1500
  std::string SOCKSAddr;                    // both empty: 127.0.0.1:1080 and 127.0.0.1:8080
  std::string HTTPAddr;
  std::string RouteAddr;  // empty: no routed proxy
  std::vector<std::string> RouteMatch;
  std::string RouteFallback;  // empty: direct connections
  std::vector<rt::IP> DNS;  // only IPv4 servers are asked
  rt::Logf Logf;
};

class Engine {
 public:
  // Builds the stack and its interface; opens no socket and starts no task.
  static rt::Result<std::unique_ptr<Engine>> New(Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens the listeners, starts the packet pumps and the accept loops. Fails only when the
  // SOCKS or HTTP listener cannot be opened. Call it once.
  rt::Error Start(const rt::Context& ctx);
  // Stops everything and closes the packet channel; always returns no error. Safe without
  // Start, after a failed Start, and more than once.
  rt::Error Close();

  // Actual listener addresses ("127.0.0.1:1080"), or "" when that listener is not open.
  std::string SOCKSAddr() const;
  std::string HTTPAddr() const;
  std::string RouteAddr() const;

  // A TCP connection through the stack (tunnel DNS first, IPv4 only).
  rt::Result<rt::StreamPtr> DialHostPort(const rt::Context& ctx, const std::string& host, uint16_t port);
  // The same for "host:port"; the network is ignored (always TCP).
  rt::Result<rt::StreamPtr> DialContext(const rt::Context& ctx, std::string_view network, std::string_view address);
  // ResolveAsync for a thread off the engine's loop, which waits for it. After Start.
  rt::Result<rt::IP> Resolve(const rt::Context& ctx, const std::string& host);

  const Config& GetConfig() const { return cfg_; }

  // The stack's packets on their way to the tunnel: segments held back while the channel
  // was full (sent later), and packets lost (see Netif).
  uint64_t OutboundHeld() const { return stack_ ? stack_->OutboundHeld() : 0; }
  uint64_t OutboundDrops() const { return stack_ ? stack_->OutboundDrops() : 0; }

 private:
  Engine() = default;
  // Feeds the stack what the tunnel sent; runs on the loop.
  void DrainInbound();
  void StartRoute();
  // DialHostPort for tasks on the loop.
  Awaitable<rt::Result<AsyncStreamPtr>> DialAsync(const rt::Context& ctx, const std::string& host, uint16_t port);
  // The order names are resolved in: an IP literal as is; else the tunnel's IPv4 DNS
  // servers in order, one A query each (no retries; 5 s or the context's deadline); else
  // the host's resolver, which blocks, on a worker. Runs on the loop.
  Awaitable<rt::Result<rt::IP>> ResolveAsync(const rt::Context& ctx, const std::string& host);
  AsyncDialFunc TunnelDial();

  Config cfg_;
  std::shared_ptr<device::Channel> dev_;
  std::unique_ptr<Netif> stack_;  // the interface in the process-wide stack
  // The one thread that serves every proxied connection and feeds the stack the tunnel's
  // packets; declared before what lives on it, so that it goes last.
  Loop loop_;
  // Workers for what still blocks: names the tunnel's servers do not know (the host's
  // resolver) and the routed proxy's way out of the tunnel.
  TaskPool blocking_;
  rt::Context ctx_ = rt::Context::background();
  std::function<void()> cancel_;
  rt::CancelRegistration stop_on_cancel_;
  std::unique_ptr<rt::TcpListener> socks_listener_, http_listener_, route_listener_;  // before their servers start
  std::unique_ptr<ProxyServer> socks_ln_, http_ln_, route_ln_;
  DialFunc route_dial_;
  AsyncDialFunc route_async_dial_;
  size_t route_rule_count_ = 0;
  bool started_ = false;
  bool closed_ = false;
  std::mutex close_mu_;
};

}  // namespace userspace
