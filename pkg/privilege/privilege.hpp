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

// The installed program's polkit action: pkexec finds it by the program's path (so the
// authorisation dialog names this program and its reason), and keeps the display
// variables of a graphical program.
inline constexpr std::string_view ActionsDir = "/usr/share/polkit-1/actions";
inline constexpr std::string_view ActionFile = "com.velmora.tarnwick.policy";

// Whether `actions_dir` holds the action and it names `exe` as the program it starts.
bool HasAction(const std::string& actions_dir, const std::string& exe);

// The effective user is root.
bool PlatformElevated();
// pkexec is on the search path.
bool PlatformAvailable();
// The arguments given to pkexec: "env", the carried variables that are set and non-empty,
// the executable, then `args`. With `own_action` (the program's action is installed), the
// executable and `args` only: pkexec must be asked for the program itself to use its
// action, and the new copy takes the rest from the calling user's account (AdoptCaller).
std::vector<std::string> RelaunchArgs(const std::string& exe, const std::vector<std::string>& args,
                                      bool own_action = false);
// Starts pkexec with RelaunchArgs and this process's standard streams, and returns as soon
// as it runs: the authorisation dialog and the new copy go on by themselves.
rt::Error PlatformRelaunch(const std::vector<std::string>& args);

// In a copy started by pkexec for the program itself (PKEXEC_UID set, HOME root's or
// unset): HOME becomes the calling user's, and XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS,
// when unset, the user's runtime directory and session bus where they exist. So the copy
// opens the same configuration directory and desktop session as the one that asked.
void AdoptCaller();

}  // namespace privilege
