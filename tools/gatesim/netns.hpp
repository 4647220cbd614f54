#pragma once
#include "pkg/rt/error.hpp"

namespace tools::gatesim {

// True when this process runs in the host's own network namespace: the simulator then
// stays on loopback and changes no interface. When that cannot be told for sure, only a
// namespace made by `ip netns add` counts as not the host's.
rt::Result<bool> InInitialNetns();

}  // namespace tools::gatesim
