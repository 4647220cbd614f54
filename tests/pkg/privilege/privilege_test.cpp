// The relaunch through a recording stand-in for pkexec found first on the search path.
#include "pkg/privilege/privilege.hpp"

#include <gtest/gtest.h>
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
