// The relaunch through a recording stand-in for pkexec found first on the search path.
#include "pkg/privilege/privilege.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace {

using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::WriteFile;

using Env = std::map<std::string, std::optional<std::string>>;

// Sets exactly `vars` among the carried variables (and PATH when given), restoring all after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& vars) {
    std::vector<std::string> names(std::begin(privilege::CarriedEnv), std::end(privilege::CarriedEnv));
    names.push_back("PATH");
    names.push_back("TW_RECORD");
    names.push_back("PKEXEC_UID");
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      if (n != "PATH") unsetenv(n.c_str());
    }
    for (auto& [k, v] : vars) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  Env saved_;
};

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(Privilege, RelaunchArgsCarryOnlyTheDesktopVariablesThatAreSet) {
  struct Case {
    Env Set;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":7"}, {"HOME", "/home/u"}},
       {"env", "DISPLAY=:7", "HOME=/home/u", "/opt/tw/tarnwick", "--elevated", "--profile", "p-1"}},
      // Empty values stay behind; the list order wins over the order they were set in.
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"XAUTHORITY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}, {"TARNWICK_CONFIG_DIR", "/x"}},
       {"env", "WAYLAND_DISPLAY=wayland-0", "LC_ALL=zh_CN.UTF-8", "/opt/tw/tarnwick", "--elevated", "--profile", "p-1"}},
      {{}, {"env", "/opt/tw/tarnwick", "--elevated", "--profile", "p-1"}},
  };
  for (auto& c : cases) {
    ScopedEnv env(c.Set);
    EXPECT_EQ(privilege::RelaunchArgs("/opt/tw/tarnwick", {"--elevated", "--profile", "p-1"}), c.Want);
  }
}

// The installed program asks pkexec for itself, so that its polkit action applies: no "env"
// and no variables, whatever is set.
TEST(Privilege, RelaunchThroughTheProgramsOwnActionNamesTheProgramOnly) {
  ScopedEnv env({{"DISPLAY", ":7"}, {"HOME", "/home/u"}});
  EXPECT_EQ(privilege::RelaunchArgs("/usr/bin/tarnwick", {"--elevated", "--profile", "p-1"}, true),
            (std::vector<std::string>{"/usr/bin/tarnwick", "--elevated", "--profile", "p-1"}));
}

TEST(Privilege, TheActionCountsOnlyWhenItNamesThisProgram) {
  TempDir dir;
  auto action = [](const std::string& path) {
    return "<policyconfig><action id=\"x\"><annotate key=\"org.freedesktop.policykit.exec.path\">" + path +
           "</annotate></action></policyconfig>\n";
  };
  struct Case {
    const char* Name;
    std::optional<std::string> Content;  // of the action file; none: no file
    bool Want;
  };
  const Case cases[] = {
      {"no action installed", std::nullopt, false},
      {"the action names this program", action("/usr/bin/tarnwick"), true},
      {"the action names another copy", action("/usr/local/bin/tarnwick"), false},
      {"a path that only begins like this one", action("/usr/bin/tarnwick-old"), false},
  };
  for (auto& c : cases) {
    std::string file = dir.File(std::string(privilege::ActionFile));
    std::filesystem::remove(file);
    if (c.Content) WriteFile(file, *c.Content);
    EXPECT_EQ(privilege::HasAction(dir.GetPath(), "/usr/bin/tarnwick"), c.Want) << c.Name;
  }
}

// pkexec gives the new copy root's HOME; the copy takes the calling user's back, unless the
// "env" form already carried it.
TEST(Privilege, TheElevatedCopyAdoptsTheCallersHome) {
  const passwd* nobody = ::getpwnam("nobody");
  const passwd* root = ::getpwuid(0);
  ASSERT_TRUE(nobody && root);
  std::string uid = std::to_string(nobody->pw_uid);
  struct Case {
    const char* Name;
    Env Set;
    std::string WantHome;
  };
  const Case cases[] = {
      {"started for the program itself", {{"PKEXEC_UID", uid}, {"HOME", root->pw_dir}}, nobody->pw_dir},
      {"no HOME at all", {{"PKEXEC_UID", uid}}, nobody->pw_dir},
      {"carried by env", {{"PKEXEC_UID", uid}, {"HOME", "/home/u"}}, "/home/u"},
      {"not started by pkexec", {{"HOME", root->pw_dir}}, root->pw_dir},
      {"a caller that is no number", {{"PKEXEC_UID", "65534x"}, {"HOME", root->pw_dir}}, root->pw_dir},
  };
  for (auto& c : cases) {
    ScopedEnv env(c.Set);
    privilege::AdoptCaller();
    const char* home = std::getenv("HOME");
    EXPECT_EQ(home ? home : "", c.WantHome) << c.Name;
    // The user "nobody" has no runtime directory and no session bus.
    if (!std::filesystem::exists("/run/user/" + uid)) {
      EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr) << c.Name;
      EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << c.Name;
    }
  }
}

TEST(Privilege, RelaunchStartsPkexecAndDoesNotWaitForIt) {
  TempDir dir;
  ASSERT_FALSE(dir.GetPath().empty());
  std::string record = dir.File("argv");
  std::string release = record + ".release";
  // Writes its arguments, then stays until the test releases it (at most 20 s), so the
  // relaunch can only have returned without waiting for it.
  WriteFile(dir.File("pkexec"),
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$TW_RECORD.tmp\" && mv \"$TW_RECORD.tmp\" \"$TW_RECORD\"\n"
            "i=0; while [ ! -e \"$TW_RECORD.release\" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
            ": > \"$TW_RECORD.done\"\n",
            0700);
  ScopedEnv env({{"PATH", dir.GetPath() + ":/usr/bin:/bin"},
                 {"TW_RECORD", record},
                 {"DISPLAY", ":7"},
                 {"HOME", "/home/u"},
                 {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_TRUE(privilege::PlatformAvailable());
  ASSERT_FALSE(privilege::PlatformRelaunch({"--elevated", "--profile", "p-42"}));
  ASSERT_TRUE(testsupport::Eventually([&] { return !ReadFile(record).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(release));
  EXPECT_EQ(SplitLines(ReadFile(record)),
            (std::vector<std::string>{"env", "DISPLAY=:7", "HOME=/home/u", SelfExe(), "--elevated", "--profile", "p-42"}));
  WriteFile(release, "");
  // It holds our standard streams; let it finish before its directory goes.
  EXPECT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(record + ".done"); }));
}

TEST(Privilege, WithoutPkexecRelaunchFailsAndIsUnavailable) {
  TempDir empty;
  ScopedEnv env({{"PATH", empty.GetPath()}});
  EXPECT_FALSE(privilege::PlatformAvailable());
  auto err = privilege::PlatformRelaunch({"--elevated"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "privilege: pkexec not found");
}

TEST(Privilege, StartFailureIsReported) {
  TempDir dir;
  // On the path and executable, but its interpreter does not exist.
  WriteFile(dir.File("pkexec"), "#!/nonexistent/interpreter\n", 0700);
  ScopedEnv env({{"PATH", dir.GetPath()}});
  auto err = privilege::PlatformRelaunch({"--elevated"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("exec: \"pkexec\""), std::string::npos) << err.message();
}

TEST(Privilege, ElevatedMeansEffectiveRoot) { EXPECT_EQ(privilege::PlatformElevated(), geteuid() == 0); }

}  // namespace
