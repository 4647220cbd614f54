#pragma once
// The processes a program started, for benchmarks that count CPU time: tarnwick runs one
// quillgate per TopSec tunnel connection, and while it runs its time is its own, not yet
// its parent's (it joins the parent's children's time only once reaped).
#include <sys/types.h>

#include <vector>

namespace netlab {

// Running processes whose parent is `parent`, found through /proc.
std::vector<pid_t> ChildPids(pid_t parent);

}  // namespace netlab
