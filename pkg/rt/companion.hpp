#pragma once
// Libraries of the program's own, installed next to it and loaded the first time their work
// is asked for: a run that never needs one never maps it, nor the system libraries it
// depends on (the window's toolkit, the keyring's bus and object system).
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace rt {

// The companion library was not found next to the program.
extern const Error ErrCompanionMissing;

// `file_name` in the running program's directory, wherever that was installed.
Result<std::string> companion_path(std::string_view file_name);

// Loads the companion `file_name` and returns the address of its exported `symbol`. Code
// runs with the user's rights (and elevated, after a relaunch), so a library that another
// user could have replaced is refused. Every symbol is bound at load, so a library of
// another build fails here and not midway through its work. It stays loaded until the
// process ends. Errors begin with `layer` ("window: ..."); a missing file is
// ErrCompanionMissing.
Result<void*> load_companion(std::string_view layer, std::string_view file_name, const char* symbol);

}  // namespace rt
