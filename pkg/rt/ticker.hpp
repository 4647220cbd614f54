#pragma once
// Work repeated at a fixed interval for as long as a context runs (keep-alives).
#include <functional>

#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace rt {

// Runs `beat` every `interval`, the first time one interval from now, until ctx ends or a
// beat fails, and returns why it stopped (ctx's error, or the beat's). Like a ticker, a slow
// beat skips the beats it overran instead of bursting to catch up.
Error every(const Context& ctx, Duration interval, const std::function<Result<>()>& beat);

}  // namespace rt
