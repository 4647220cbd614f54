/*
 * Ties a session to one task: Start spawns a task that runs the adapter's body, then closes the
 * engine and channel and sets the final state, while the caller gets a Handle. Each runner has two
 * contexts: the session context that Disconnect ends, and a teardown context that only
 * AbandonTeardowns or the destructor ends. A global set of live teardown cancels, guarded by
 * live_mu, lets AbandonTeardowns end them all at once. StartEngine creates the userspace engine
 * under engine_mu_, and never after CloseEngine.
 */
#include "pkg/providers/base/runner.hpp"

#include <exception>
#include <set>

#include "pkg/providers/base/tasks.hpp"
#include "pkg/userspace/engine.hpp"

namespace providers::base {

namespace {

// The depth of the first queue, and of the inbound one when RunnerConfig::InboundQueue is 0.
constexpr size_t QueuePackets = 256;

// Sessions alive now, for AbandonTeardowns.
std::mutex live_mu;
// Holds pointers to each runner's teardown_cancel_; the constructor adds them and the destructor
// removes them, both under live_mu.
std::set<std::function<void()>*> live_teardowns;

// What the caller holds. Dropping it ends the session; the task goes on to its end alone.
class Handle : public core::Session {
 public:
  explicit Handle(std::shared_ptr<Runner> r) : r_(std::move(r)) {}
  // The task holds its own reference, so dropping the handle ends the session while Run still
  // finishes.
  ~Handle() override { r_->Disconnect(); }
  void Disconnect() override { r_->Disconnect(); }
  core::Stats Stats() const override { return r_->Stats(); }
  core::Status Status() const override { return r_->Status(); }

 private:
  std::shared_ptr<Runner> r_;
};

}  // namespace

std::shared_ptr<Runner> Runner::New(std::shared_ptr<core::Observer> ob, RunnerConfig cfg) {
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto [tctx, tcancel] = rt::Context::background().with_cancel();
  // The constructor is private, so make_shared cannot call it; the explicit new can.
  return std::shared_ptr<Runner>(new Runner(std::move(ob), std::move(cfg), ctx, cancel, tctx, tcancel));
}

Runner::Runner(std::shared_ptr<core::Observer> ob, RunnerConfig cfg, rt::Context ctx, std::function<void()> cancel,
               rt::Context teardown_ctx, std::function<void()> teardown_cancel)
    : Session(std::move(cancel), std::move(ob)),
      cfg_(std::move(cfg)),
      ctx_(std::move(ctx)),
      teardown_ctx_(std::move(teardown_ctx)),
      teardown_cancel_(std::move(teardown_cancel)) {
  // The observer outlives every log call: the session holds it.
  logf_ = [ob = GetObserver()](const std::string& line) {
    if (ob) ob->OnLog(line);
  };
  if (cfg_.Userspace) {
    channel_ = std::make_shared<device::Channel>(QueuePackets, cfg_.InboundQueue ? cfg_.InboundQueue : QueuePackets);
    // Ending the session wakes everything that waits on the channel.
    close_channel_ = ctx_.on_cancel([ch = channel_] { ch->Close(); });
  }
  // The address stays valid because the runner lives behind a shared_ptr and never moves.
  std::lock_guard lk(live_mu);
  live_teardowns.insert(&teardown_cancel_);
}

Runner::~Runner() {
  {
    std::lock_guard lk(live_mu);
    live_teardowns.erase(&teardown_cancel_);
  }
  Disconnect();  // a runner never started still releases its context
  CloseEngine();
  // The teardown context is ended here, after the runner has left the live set.
  teardown_cancel_();
}

rt::Error Runner::StartEngine(const TunnelAddresses& addrs) {
  if (!cfg_.Userspace) return {};
  std::lock_guard lk(engine_mu_);
  // A second call, or one after CloseEngine, returns no error and starts nothing.
  if (engine_ || engine_closed_) return {};
  userspace::Config ec;
  ec.Device = channel_;
  ec.IP = addrs.IP;
  ec.PrefixLen = addrs.PrefixLen;
  ec.MTU = cfg_.MTU;
  ec.SOCKSAddr = cfg_.Proxies.SOCKS;
  ec.HTTPAddr = cfg_.Proxies.HTTP;
  ec.RouteAddr = cfg_.Route.ListenAddr();
  ec.RouteMatch = cfg_.Route.MatchList();
  ec.RouteFallback = cfg_.Route.Fallback;
  ec.DNS = addrs.DNS;
  ec.Logf = logf_;
  auto e = userspace::Engine::New(std::move(ec));
  if (!e) return e.error();
  // An engine that fails to start is closed here; engine_ stays null, so a later call may try
  // again.
  if (auto err = (*e)->Start(ctx_); err) {
    (*e)->Close();
    return err;
  }
  engine_ = std::move(*e);
  // The status update runs while engine_mu_ is still held.
  Update([&](core::Status& st) {
    st.Extra["proxy"] = engine_->SOCKSAddr();
    st.Extra["http_proxy"] = engine_->HTTPAddr();
    if (auto r = engine_->RouteAddr(); !r.empty()) st.Extra["route_proxy"] = r;
  });
  return {};
}

void Runner::CloseEngine() {
  std::lock_guard lk(engine_mu_);
  engine_closed_ = true;
  if (engine_) {
    engine_->Close();
    engine_.reset();
  }
}

std::shared_ptr<core::Session> Runner::Start(Body body) {
  auto self = shared_from_this();
  // The task captures self, so the runner lives until the body returns even if the caller drops
  // the handle.
  SpawnTask(cfg_.TaskName, [self, body = std::move(body)] { self->Run(body); });
  return std::make_shared<Handle>(self);
}

void Runner::Run(const Body& body) {
  rt::Error err;
  // An exception ends the session like any failure: it never leaves the task.
  try {
    err = body(*this);
  } catch (const std::exception& e) {
    err = rt::errorf("session: internal error: {}", e.what());
  } catch (...) {
    err = rt::Error("session: internal error: unknown exception");
  }
  // Closing first sets engine_closed_, so a body callback that races with the end cannot start a
  // new engine.
  CloseEngine();
  if (channel_) channel_->Close();
  if (err)
    SetState(core::StateError, err);
  else
    SetState(core::StateDisconnected);
}

void AbandonTeardowns() {
  std::lock_guard lk(live_mu);
  // Every cancel runs while live_mu is held, so no runner can leave the set during the loop.
  for (auto* cancel : live_teardowns) (*cancel)();
}

}  // namespace providers::base
