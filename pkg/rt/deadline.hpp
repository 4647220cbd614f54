#pragma once
// Deadlines as the descriptor-based streams of rt keep them: steady-clock ticks in an atomic,
// 0 for none. Not for use outside rt.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "pkg/rt/context.hpp"

namespace rt::detail {

inline int64_t deadline_ticks(std::optional<TimePoint> t) { return t ? t->time_since_epoch().count() : 0; }

// The timeout for poll() until the deadline `dl`: `none` without a deadline, 0 once it has
// passed, else the milliseconds left rounded up and capped at `cap`.
inline int poll_timeout_ms(int64_t dl, int none = -1, int cap = 1000000) {
  if (dl == 0) return none;
  auto left = TimePoint(Duration(dl)) - Clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, cap));
}

}  // namespace rt::detail
