#pragma once
// Root rights for kernel TUN mode: whether we have them, whether the desktop's
// authorisation agent can give them, and starting a second copy of the program through it.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"

namespace privilege {

// What a graphical program needs from its environment, in the order they are passed on.
// pkexec clears the environment, so these travel as "env NAME=value" arguments; nothing
// else does (the new copy finds the configuration directory from HOME and XDG_CONFIG_HOME).
inline constexpr std::string_view CarriedEnv[] = {
    "DISPLAY",  "WAYLAND_DISPLAY", "XAUTHORITY",      "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "HOME",
    "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LANG",           "LC_ALL",
};

// The effective user is root.
bool PlatformElevated();
// pkexec is on the search path.
bool PlatformAvailable();
// The arguments given to pkexec: "env", the carried variables that are set and non-empty,
// the executable, then `args`.
std::vector<std::string> RelaunchArgs(const std::string& exe, const std::vector<std::string>& args);
// Starts pkexec with RelaunchArgs and this process's standard streams, and returns as soon
// as it runs: the authorisation dialog and the new copy go on by themselves.
rt::Error PlatformRelaunch(const std::vector<std::string>& args);

}  // namespace privilege
