#pragma once
// Libraries (and the TLS helper) of the program's own, loaded the first time their work is
// asked for: a run that never needs one never maps it, nor the system libraries it
// depends on (the window's toolkit, the keyring's bus and object system, the web client's
// TLS, directory and authentication stacks).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"

namespace rt {

// The companion library was not found where the program keeps them.
extern const Error ErrCompanionMissing;

// Where an installed program keeps its companions, relative to the program's own directory
// (the install layout's private directory, e.g. "../lib/x86_64-linux-gnu/tarnwick").
extern const std::string_view InstalledCompanionDir;

// The directories searched for companions, in order: the program's own (a build tree keeps
// them there) and the installed private one. Empty when the program's path is unknown.
std::vector<std::string> companion_dirs();

// The first of companion_dirs() that holds `file_name`; ErrCompanionMissing, naming every
// directory searched, when none does.
Result<std::string> companion_path(std::string_view file_name);

// Whether the companion at `path` is one that only root or this user could have put there:
// owned by either, and not writable by others. Its code runs with the user's rights (and
// elevated, after a relaunch).
bool companion_trusted(const std::string& path);

// A loaded companion library. The loader counts every handle to the same file, so the
// library (and whatever it alone pulled in) is unmapped when the last handle goes. A handle
// must outlive everything the library handed out: its code and data go with it.
class Companion {
 public:
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  // The address of the exported symbol named at open.
  void* entry() const { return entry_; }

 private:
  friend Result<std::shared_ptr<Companion>> open_companion(std::string_view, std::string_view, const char*);
  Companion(void* lib, void* entry) : lib_(lib), entry_(entry) {}
  void* lib_;
  void* entry_;
};

// Loads the companion `file_name` and finds its exported `symbol`. Code runs with the
// user's rights (and elevated, after a relaunch), so a library that another user could have
// replaced is refused. Every symbol is bound at load, so a library of another build fails
// here and not midway through its work. Errors begin with `layer` ("window: ..."); a
// missing file is ErrCompanionMissing.
Result<std::shared_ptr<Companion>> open_companion(std::string_view layer, std::string_view file_name, const char* symbol);

// The same, for a library that stays loaded until the process ends; returns the symbol's
// address.
Result<void*> load_companion(std::string_view layer, std::string_view file_name, const char* symbol);

}  // namespace rt
