#pragma once
// Session tasks outlive the handles their callers hold: ending a session must never make
// the caller wait (the window calls it on its UI thread), yet every thread still needs an
// owner that joins it. The owner is this process-wide list: a task is joined by the next
// Spawn once it has finished, by WaitTasks, or at exit.
#include <functional>
#include <string>

#include "pkg/rt/context.hpp"

namespace providers::base {

// Runs fn on a thread of its own. `name` shows in debuggers and `top` (cut to 15 bytes).
void SpawnTask(std::string name, std::function<void()> fn);

// Joins the tasks that finish before `deadline`; true when none is left running. Programs
// call it before leaving main, while everything the tasks use still exists.
bool WaitTasks(rt::TimePoint deadline);

// The number of tasks not yet finished.
size_t RunningTasks();

}  // namespace providers::base
