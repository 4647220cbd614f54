/*
 * Checks how the configuration directory is chosen and how the store opens in it. ResolveDir is
 * given a working directory, the executable's directory and a development flag, and runs with the
 * three environment variables set per case. ScopedEnv and ScopedCwd change state shared by the
 * whole process and restore it in their destructors. Dirs gives each case a fresh temporary tree
 * that it removes afterwards. The last tests cover ExeDir and the lexical path helpers CleanPath
 * and JoinPath.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pkg/store/dir.hpp"
#include "pkg/store/store.hpp"

namespace fs = std::filesystem;
using store::detail::ResolveDir;

namespace {

// Sets (or, with nullopt, unsets) environment variables and puts the old values back.
class ScopedEnv {
 public:
  // Records each variable's prior value first, or nullopt when it was unset, so the destructor can
  // restore it exactly. The names are copied into std::string so saved_ does not depend on the
  // caller's pointers.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ScopedCwd {
 public:
  // fs::current_path changes the working directory of the whole process, not just the calling
  // thread, so nothing that runs at the same time may rely on the working directory.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct Dirs {
  Dirs() {
    // mkdtemp fills in the trailing XXXXXX inside the buffer, which is why a writable std::string
    // is passed and its result taken as Root.
    std::string t = (fs::temp_directory_path() / "tw-dir-XXXXXX").string();
    Root = ::mkdtemp(t.data());
    Cwd = Root + "/cwd";
    Exe = Root + "/exe";
    fs::create_directories(Cwd);
    fs::create_directories(Exe);
  }
  ~Dirs() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  std::string Root, Cwd, Exe;
};

void Touch(const std::string& path) { std::ofstream(path) << ""; }

}  // namespace

// Precedence shown by the rows: a non-blank override wins, trimmed but not path-cleaned. Next
// comes a working directory marked by a "portable" or "profiles.json" entry, then a marked
// executable directory, then the known working directory in development mode. After that comes an
// absolute XDG_CONFIG_HOME plus the program's subdirectory, then HOME/.config plus it, and
// otherwise ".". A relative XDG_CONFIG_HOME gives "." rather than falling through to HOME.
TEST(Dir, RulesInOrder) {
  const std::nullopt_t unset = std::nullopt;
  struct Case {
    const char* Name;
    // nullopt unsets the variable; any value, even "", sets it. So the empty override in one row
    // is set but still falls through.
    std::optional<std::string> Override, Xdg, Home;
    const char* CwdMarker;  // entry to create in the working directory, or nullptr
    const char* ExeMarker;
    bool DevMode;
    // False passes "" as the working directory, so development mode has nothing to fall back on.
    bool CwdKnown;
    std::string Want;  // "$cwd" and "$exe" stand for the test's directories
  } cases[] = {
      {"override trimmed", "  /srv/tw conf \t", "/x", "/h", "portable", nullptr, true, true, "/srv/tw conf"},
      {"override not cleaned", "/a//b/../c", unset, unset, nullptr, nullptr, false, true, "/a//b/../c"},
      {"spaces-only override falls through to portable", "   ", "/x", "/h", "portable", nullptr, false, true, "$cwd"},
      {"profiles.json marks portable", unset, "/x", "/h", "profiles.json", nullptr, false, true, "$cwd"},
      {"directory named portable counts", unset, "/x", "/h", "portable/", nullptr, true, true, "$cwd"},
      {"executable's directory portable", unset, "/x", "/h", nullptr, "portable", true, true, "$exe"},
      {"working directory checked first", unset, "/x", "/h", "portable", "portable", false, true, "$cwd"},
      {"development build uses cwd", unset, "/x", "/h", nullptr, nullptr, true, true, "$cwd"},
      {"development build without cwd", unset, "/x", "/h", nullptr, nullptr, true, false, "/x/tarnwick"},
      {"absolute XDG_CONFIG_HOME", "", "/cfg/", "/h", nullptr, nullptr, false, true, "/cfg/tarnwick"},
      {"relative XDG_CONFIG_HOME", unset, "rel/cfg", "/h", nullptr, nullptr, false, true, "."},
      {"HOME when XDG_CONFIG_HOME empty", unset, "", "/home/u/", nullptr, nullptr, false, true, "/home/u/.config/tarnwick"},
      {"HOME when XDG_CONFIG_HOME unset", unset, unset, "/home/u", nullptr, nullptr, false, true, "/home/u/.config/tarnwick"},
      {"nothing known", unset, unset, unset, nullptr, nullptr, false, true, "."},
      {"empty HOME", unset, "", "", nullptr, nullptr, false, true, "."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Dirs d;
    auto mark = [](const std::string& dir, const char* m) {
      if (!m) return;
      std::string name = m;
      // A trailing slash in the marker creates a directory instead of an empty file, showing that
      // either kind of entry counts.
      if (name.ends_with("/"))
        fs::create_directory(dir + "/" + name);
      else
        Touch(dir + "/" + name);
    };
    mark(d.Cwd, c.CwdMarker);
    mark(d.Exe, c.ExeMarker);
    ScopedEnv env{{"TARNWICK_CONFIG_DIR", c.Override}, {"XDG_CONFIG_HOME", c.Xdg}, {"HOME", c.Home}};
    std::string want = c.Want == "$cwd" ? d.Cwd : c.Want == "$exe" ? d.Exe : c.Want;
    EXPECT_EQ(ResolveDir(c.CwdKnown ? d.Cwd : "", d.Exe, c.DevMode), want);
  }
}

TEST(Dir, ProcessDirectoryAndOpen) {
  Dirs d;
  {
    // The surrounding spaces must be trimmed from the override. Open creates nothing until the
    // first write, so the file only exists after SetLast.
    ScopedEnv env{{"TARNWICK_CONFIG_DIR", " " + d.Root + "/conf "}};
    EXPECT_EQ(store::Dir(), d.Root + "/conf");
    auto st = store::Open();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ((*st)->Path(), d.Root + "/conf/profiles.json");
    ASSERT_FALSE((*st)->SetLast("p-1"));
    EXPECT_TRUE(fs::exists(d.Root + "/conf/profiles.json"));
  }
  {
    // A portable working directory wins over everything but the override.
    Touch(d.Cwd + "/portable");
    ScopedEnv env{{"TARNWICK_CONFIG_DIR", "  "}, {"XDG_CONFIG_HOME", "/nonexistent"}};
    ScopedCwd cwd(d.Cwd);
    // Both sides are canonicalised because Dir may spell the same directory differently, for
    // example through a symlinked temporary path.
    EXPECT_EQ(fs::canonical(store::Dir()), fs::canonical(d.Cwd));
    auto st = store::Open();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(fs::canonical(fs::path((*st)->Path()).parent_path()), fs::canonical(d.Cwd));
  }
}

// ExeDir must return an absolute path to the running test binary's directory, which the check
// confirms by finding tw_test_store there.
TEST(Dir, ExecutableDirectory) {
  auto dir = store::ExeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  EXPECT_TRUE(fs::exists(dir + "/tw_test_store")) << dir;
}

// CleanPath works lexically on the rows. It collapses repeated slashes and "." elements, and lets
// ".." drop the element before it. ".." above "/" stays at "/", while leading ".." on a relative
// path is kept, and an empty path gives ".". JoinPath treats "." and "" as no prefix and avoids a
// double slash.
TEST(Dir, CleanAndJoin) {
  struct Case {
    const char *In, *Want;
  } clean[] = {
      {"", "."},       {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"},
      {"../a/..", ".."}, {"a/../../b", "../b"}, {"./", "."},        {"/x/./y/../z", "/x/z"},
  };
  for (auto& c : clean) EXPECT_EQ(store::detail::CleanPath(c.In), c.Want) << c.In;
  EXPECT_EQ(store::detail::JoinPath(".", "profiles.json"), "profiles.json");
  EXPECT_EQ(store::detail::JoinPath("/cfg/", "tarnwick"), "/cfg/tarnwick");
  EXPECT_EQ(store::detail::JoinPath("", "x"), "x");
  EXPECT_EQ(store::detail::JoinPath("", ""), "");
}
