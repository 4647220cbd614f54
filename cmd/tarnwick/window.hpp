#pragma once
// The window lives in a library of its own, loaded only when it is asked for.
#include "pkg/rt/error.hpp"
#include "pkg/ui/ui.hpp"

namespace cmd::tarnwick {

// Loads the window library from the program's directory and returns its entry. The
// library stays loaded until the process ends: the toolkit does not survive being unloaded.
rt::Result<ui::RunFunc> LoadWindow();

}  // namespace cmd::tarnwick
