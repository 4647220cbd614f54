#pragma once
#include "pkg/rt/error.hpp"

namespace tools::gatesim {

// True when this process shares the network namespace of process 1, the host's own
// network: the simulator then stays on loopback and changes no interface.
rt::Result<bool> in_initial_netns();

}  // namespace tools::gatesim
