/*
 * Keeps a session going: the supervisor dials the first tunnel (logging in again once if that
 * fails), installs its parameters, and then loops, running the pump over the tunnel until it drops
 * and re-dialling with a delay and a bounded number of attempts. Each run starts keep-alive and
 * deadline threads on a child context that is cancelled when the pump returns. Control frames come
 * back from the pump to OnControl on the supervisor's own thread, where a network update may tear
 * down and re-install the configuration. Every exit goes through Finish.
 */
#include "h3c/svpn/session/session.hpp"

#include <string_view>
#include <thread>

#include "h3c/svpn/frame/frame.hpp"
#include "pkg/device/pump.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::svpn::session {

namespace {

// One tunnel run: the pump over this tunnel until the tunnel fails or ctx ends, with the
// keep-alive and the deadline refresher beside it.
rt::Result<> RunOnce(const rt::Context& ctx, device::Pump& p, Tunnel& t, rt::Duration keep_alive,
                     const device::ControlFunc& on_control) {
  // A child context, so that cancelling it ends this run's helper threads without ending the
  // session.
  auto [run_ctx, cancel] = ctx.with_cancel();
  std::jthread keep_alive_task, deadline_task;
  // With no keep-alive period there are no pings and no deadline is ever set on the tunnel.
  if (keep_alive > rt::Duration::zero()) {
    keep_alive_task = std::jthread([&t, c = run_ctx, keep_alive] { (void)t.KeepAliveLoop(c, keep_alive); });
    // A gateway that stops answering would otherwise leave the receive blocked forever:
    // three missed keep-alive periods end the run.
    deadline_task = std::jthread([&t, c = run_ctx, keep_alive] {
      while (!c.wait_for(keep_alive)) t.SetDeadline(rt::Clock::now() + 3 * keep_alive);
    });
  }
  auto result = p.Run(run_ctx, t, on_control);
  // Cancelling wakes both threads, and their jthread destructors join them as the function
  // returns, so neither outlives the tunnel reference it holds.
  cancel();
  return result;
}

std::vector<std::string> AddrTexts(const std::vector<rt::IP>& list) {
  std::vector<std::string> out;
  for (auto& a : list) out.push_back(a.text());
  return out;
}

class Supervisor {
 public:
  Supervisor(const rt::Context& ctx, std::string cookie, rt::Duration delay, int attempts, rt::Logf logf,
             const Deps& deps)
      : ctx_(ctx),
        cookie_(std::move(cookie)),
        delay_(delay > rt::Duration::zero() ? delay : DefaultDelay),
        attempts_(attempts >= 1 ? attempts : DefaultAttempts),
        logf_(std::move(logf)),
        deps_(deps) {}

  rt::Result<> Run() {
    // Both checks come before the pump is built, so a missing dependency returns with nothing to
    // close.
    if (!deps_.Device) return rt::fail(rt::Error("session: Device is required"));
    if (!deps_.Dial) return rt::fail(rt::Error("session: Dial is required"));
    pump_ = std::make_unique<device::Pump>(ctx_, *deps_.Device,
                                          device::PumpOptions{.Counters = deps_.Counters, .Logf = logf_});

    auto first = deps_.Dial(ctx_, cookie_);
    // A refused first dial gets one re-login and one more dial; without Login the first failure
    // stands.
    if (!first && deps_.Login) {
      rt::logf(logf_, "session: initial handshake failed ({}); re-login", first.error());
      if (auto c = deps_.Login(ctx_)) {
        cookie_ = std::move(*c);
        first = deps_.Dial(ctx_, cookie_);
      }
    }
    if (!first) {
      // A session ended by its context reports no error, wherever it was.
      return Finish(ctx_.done() ? rt::Error() : first.error());
    }
    std::unique_ptr<Tunnel> tun = std::move(first->Tunnel);
    current_ = std::move(first->Params);
    // The tunnel is already up when installing fails, so it is closed here; Finish then has no
    // teardown yet and only closes the pump.
    auto td = Apply(*current_);
    if (!td) {
      tun->Close();
      return Finish(td.error());
    }
    teardown_ = std::move(*td);

    for (;;) {
      if (ctx_.done()) return Finish({});
      auto run = RunOnce(ctx_, *pump_, *tun, current_->KeepAlive,
                         [this](const device::FrameView& f) { return OnControl(f); });
      tun->Close();
      tun.reset();
      if (ctx_.done()) return Finish({});
      // A run that returns without error is logged as a closed connection; either way the tunnel
      // is gone and reconnecting starts.
      rt::logf(logf_, "session: tunnel dropped ({}); reconnecting", run ? "connection closed" : run.error().message());

      std::optional<Dialed> next;
      int attempt = 1;
      // Each attempt waits delay_ first, and a context ending during that wait ends the session
      // without error. With the defaults that is six attempts, each after five seconds: at least
      // 30 seconds before giving up.
      for (; attempt <= attempts_; ++attempt) {
        if (SleepCtx(ctx_, delay_)) return Finish({});
        auto d = deps_.Dial(ctx_, cookie_);
        if (d) {
          next = std::move(*d);
          break;
        }
        rt::logf(logf_, "session: attempt {}: re-handshake failed: {}", attempt, d.error());
        // Without Login a failed dial moves on to the next attempt; with it, a failed login also
        // does, and a successful one retries the dial at once within the same attempt.
        if (!deps_.Login) continue;
        auto c = deps_.Login(ctx_);
        if (!c) {
          rt::logf(logf_, "session: attempt {}: re-login failed: {}", attempt, c.error());
          continue;
        }
        cookie_ = std::move(*c);
        d = deps_.Dial(ctx_, cookie_);
        if (d) {
          next = std::move(*d);
          break;
        }
        rt::logf(logf_, "session: attempt {}: handshake after re-login failed: {}", attempt, d.error());
      }
      if (!next) return Finish(rt::errorf("session: reconnect failed after {} attempts", attempts_));

      tun = std::move(next->Tunnel);
      // current_ is empty after a failed mid-session update, and an empty side never equals a
      // present one, so the new parameters are then installed.
      if (!ParamsEqual(next->Params, current_)) {
        rt::logf(logf_, "session: network parameters changed; re-applying routes");
        // The old configuration is removed before the new one goes in, so the two are never
        // installed together.
        RunTeardown();
        auto nt = Apply(next->Params);
        if (!nt) {
          tun->Close();
          return Finish(nt.error());
        }
        teardown_ = std::move(*nt);
      }
      // Taken even when equal, so the fields ParamsEqual ignores (the Restrict flags) follow the
      // latest tunnel.
      current_ = std::move(next->Params);
      // attempt still holds the number that succeeded, because the loop breaks before incrementing
      // it.
      rt::logf(logf_, "session: reconnected on attempt {}", attempt);
    }
  }

 private:
  rt::Result<Teardown> Apply(const Params& p) {
    // Without Apply nothing is installed, and the teardown does nothing.
    if (!deps_.Apply) return Teardown([] {});
    return deps_.Apply(ctx_, p);
  }

  void RunTeardown() {
    // exchange clears teardown_ before calling it, so each teardown runs at most once, even when
    // Finish follows a RunTeardown.
    if (auto td = std::exchange(teardown_, nullptr)) td();
  }

  // Every way out: the configuration goes first, then the pump.
  rt::Result<> Finish(const rt::Error& err) {
    RunTeardown();
    if (pump_) {
      pump_->Close();
      pump_.reset();
    }
    if (err) return rt::fail(err);
    return {};
  }

  // Runs in the pump's receive loop, which is this supervisor's own task: no locks needed.
  rt::Error OnControl(const device::FrameView& f) {
    if (f.Type == frame::TypeClose) {
      rt::logf(logf_, "pump: server closed the connection");
      // Returning ErrEOF ends the tunnel run; the supervisor then reconnects, as after any drop.
      return rt::ErrEOF;
    }
    if (f.Type == frame::TypeControl && f.Subtype == frame::SubtypeNetUpdate) return ApplyUpdate(f.Payload);
    return {};
  }
  // An error ends the tunnel run.
  rt::Error ApplyUpdate(std::span<const uint8_t> payload) {
    // false: an update need not carry an address, unlike the handshake reply.
    auto update = tunnel::ParseParams(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), false);
    if (!update) {
      rt::logf(logf_, "session: bad network update: {}", update.error());
      // A malformed update is logged and ignored; the run goes on.
      return {};
    }
    auto merged = MergeParams(current_, *update);
    // An update that repeats what is installed causes no teardown.
    if (ParamsEqual(merged, current_)) return {};
    RunTeardown();
    auto td = Apply(*merged);
    if (!td) {
      // The old configuration is gone already: a tunnel left up with nothing installed
      // carries nothing. The next tunnel brings its parameters, and installing them either
      // works or ends the session.
      rt::logf(logf_, "session: apply network update: {}; reconnecting", td.error());
      current_.reset();
      return rt::wrap(td.error(), "session: apply network update");
    }
    teardown_ = std::move(*td);
    current_ = std::move(merged);
    rt::logf(logf_, "session: applied mid-session network update (routes={} dns={})", rt::list_text(current_->Routes),
             rt::list_text(AddrTexts(current_->DNS)));
    return {};
  }

  // ctx_ and deps_ are references: the caller's context and Deps must outlive the supervisor,
  // which the blocking Run below ensures.
  const rt::Context& ctx_;
  std::string cookie_;
  const rt::Duration delay_;
  const int attempts_;
  rt::Logf logf_;
  const Deps& deps_;
  std::unique_ptr<device::Pump> pump_;
  std::optional<Params> current_;  // as installed; none when nothing is
  Teardown teardown_;
};

}  // namespace

rt::Result<> Run(const rt::Context& ctx, std::string cookie, rt::Duration delay, int attempts, rt::Logf logf,
                      const Deps& deps) {
  Supervisor s(ctx, std::move(cookie), delay, attempts, std::move(logf), deps);
  return s.Run();
}

}  // namespace h3c::svpn::session
