#pragma once
// The window lives in a library of its own, loaded only when it is asked for.
#include <string>

#include "pkg/rt/error.hpp"
#include "pkg/ui/ui.hpp"

namespace cmd::tarnwick {

// The window library's path: next to the running program, wherever that was installed.
rt::Result<std::string> WindowLibraryPath();

// Loads the window library and returns its entry. The library stays loaded until the
// process ends: the toolkit does not survive being unloaded.
rt::Result<ui::RunFunc> LoadWindow();

}  // namespace cmd::tarnwick
