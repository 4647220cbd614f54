/*
 * Runs a callback on a fixed schedule until the context ends or a beat fails, skipping beats it
 * overran.
 */
#include "pkg/rt/ticker.hpp"

namespace rt {

Error every(const Context& ctx, Duration interval, const std::function<Result<>()>& beat) {
  auto next = Clock::now() + interval;
  for (;;) {
    if (ctx.wait_until(next)) return ctx.err();
    if (auto r = beat(); !r) return r.error();
    next += interval;
    if (auto now = Clock::now(); next <= now) next = now + interval;
  }
}

}  // namespace rt
