#pragma once
// Whether a session runs over a kernel TUN interface, and which, read from a profile's
// network-mode and interface-name fields. Every family reads them through this one place;
// where their rules differ (what "auto" makes of a name) the family says so.
#include <string>
#include <string_view>

#include "pkg/rt/text.hpp"

namespace tun {

// What "auto" (or any text other than "tun" and "userspace") means when a name is given.
enum class AutoRule {
  NameMeansTun,  // a name asks for that interface
  Userspace,     // only "tun" asks for an interface
};

struct ModeChoice {
  bool UseTun = false;
  std::string Name;  // the interface's; empty in userspace mode
};

// "tun" (any case, blanks around) takes the trimmed name, or `default_name` when it is empty;
// "userspace" takes none. Otherwise a name counts under NameMeansTun, and a platform without
// a userspace engine ("windows") takes the default interface; else none.
inline ModeChoice ChooseMode(std::string_view mode, std::string_view name, std::string_view default_name,
                             std::string_view platform, AutoRule rule) {
  auto m = rt::to_lower(rt::trim(mode));
  auto n = rt::trim(name);
  if (m == "tun") return {true, n.empty() ? std::string(default_name) : n};
  if (m == "userspace") return {};
  if (rule == AutoRule::NameMeansTun && !n.empty()) return {true, n};
  if (platform == "windows") return {true, std::string(default_name)};
  return {};
}

}  // namespace tun
