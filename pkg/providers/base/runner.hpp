#pragma once
// What every family adapter's session has in common, so that an adapter holds only its own
// part (its profile fields, its client's configuration and callbacks):
//   - the session record (state, status, counters) and the session's own context, which
//     Disconnect ends;
//   - one task that runs the adapter's body and, when the body returns, closes the engine
//     and the packet channel and reports "disconnected" or "error";
//   - in userspace mode the packet channel and the userspace engine on the addresses the
//     gateway assigned, with its listeners published in the status;
//   - the caller's handle, whose Disconnect and destructor return at once.
//
// The body decides when the engine starts: after a handshake (a callback of its client), or
// when its connection manager reports the tunnel up.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/device/channel.hpp"
#include "pkg/providers/base/session.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"

namespace userspace {
class Engine;
}

namespace providers::base {

// Where the userspace engine's local proxies listen. Users point their applications at the
// defaults; tests that run side by side pick free ports ("127.0.0.1:0") instead.
struct LocalProxies {
  std::string SOCKS = "127.0.0.1:1080";
  std::string HTTP = "127.0.0.1:8080";
};

struct RunnerConfig {
  bool Userspace = false;  // a packet channel and, once addresses are known, the engine
  int MTU = 0;             // the engine's; <= 0 lets the engine choose
  size_t InboundQueue = 0;  // packets waiting for the engine; 0 for the usual size
  core::RouteProxy Route;
  LocalProxies Proxies;
  std::string TaskName = "tw-session";
};

// The addresses a gateway assigned, as far as the engine needs them.
struct TunnelAddresses {
  rt::IP IP;
  int PrefixLen = 0;
  std::vector<rt::IP> DNS;
};

class Runner : public Session, public std::enable_shared_from_this<Runner> {
 public:
  // The session starts in "connecting" with a context of its own (not the caller's: the
  // session outlives Connect). Nothing runs until Start.
  static std::shared_ptr<Runner> New(std::shared_ptr<core::Observer> ob, RunnerConfig cfg);
  ~Runner() override;

  // Ended by Disconnect and by dropping the caller's handle.
  const rt::Context& Context() const { return ctx_; }
  // The parent of the slow goodbye at the end (a logout): not ended by Disconnect, so the
  // gateway still hears of the end, but by AbandonTeardowns.
  const rt::Context& TeardownContext() const { return teardown_ctx_; }
  // Log lines to the caller's observer.
  const rt::Logf& Logf() const { return logf_; }
  bool Userspace() const { return cfg_.Userspace; }
  // The packet channel in userspace mode (the tunnel reads and writes its tunnel side);
  // null in TUN mode. Closed when the context ends, so nothing waits on it past Disconnect.
  const std::shared_ptr<device::Channel>& Channel() const { return channel_; }

  // Starts the userspace engine on the channel, once: later calls (a reconnect with another
  // address) keep the first engine, and none starts after the session has ended. The
  // engine's listeners go into Status().Extra as "proxy", "http_proxy" and "route_proxy".
  // An engine that cannot start is returned as the error; the session goes on without it.
  rt::Error StartEngine(const TunnelAddresses& addrs);

  // Runs body as the session's task and returns the caller's handle. When the body returns,
  // the engine and the channel are closed and the state becomes "error" with the body's
  // error (an exception it throws included), or "disconnected" without one. Call it once.
  using Body = std::function<rt::Error(Runner&)>;
  std::shared_ptr<core::Session> Start(Body body);

 private:
  Runner(std::shared_ptr<core::Observer> ob, RunnerConfig cfg, rt::Context ctx, std::function<void()> cancel,
         rt::Context teardown_ctx, std::function<void()> teardown_cancel);
  void Run(const Body& body);
  void CloseEngine();

  RunnerConfig cfg_;
  rt::Context ctx_;
  rt::Context teardown_ctx_;
  std::function<void()> teardown_cancel_;
  rt::Logf logf_;
  std::shared_ptr<device::Channel> channel_;
  rt::CancelRegistration close_channel_;
  // Made on the body's callbacks, closed at the end of the task: the lock keeps the two
  // apart, and no engine is made after the close.
  std::mutex engine_mu_;
  std::unique_ptr<userspace::Engine> engine_;
  bool engine_closed_ = false;
};

// Ends the slow goodbyes of every session that is ending now (their TeardownContext), so
// that local teardown finishes at once: for a user who asked a second time to stop.
void AbandonTeardowns();

}  // namespace providers::base
