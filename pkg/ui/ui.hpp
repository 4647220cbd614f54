#pragma once
// The desktop window: profiles, the connect flow, the log and the captcha dialog.
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/rt/error.hpp"

namespace ui {

using Providers = std::vector<std::shared_ptr<core::Provider>>;

struct StartOptions {
  std::string ProfileKey;  // preselect this profile (id or name)
  std::string ConnectKey;  // select it and connect shortly after start
  bool Elevated = false;   // started again through the authorisation agent
};

// Builds and shows the window and returns when it is closed. "ui: no providers registered"
// with an empty list; the window itself never fails to start for want of a keyring, a
// desktop proxy tool, a tray or pkexec.
rt::Error Run(int argc, char** argv, const Providers& providers, const StartOptions& opts);

// The program maps the toolkit only when the window is asked for: the window is a library
// installed next to the program, loaded then, whose one exported variable holds Run.
using RunFunc = rt::Error (*)(int argc, char** argv, const Providers& providers, const StartOptions& opts);
inline constexpr const char* LibraryName = "tarnwick-window.so";
inline constexpr const char* EntryName = "TarnwickWindowRun";

}  // namespace ui
