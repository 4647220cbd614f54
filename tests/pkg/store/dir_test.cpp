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
using store::detail::resolveDir;

namespace {

// Sets (or, with nullopt, unsets) environment variables and puts the old values back.
class ScopedEnv {
 public:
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
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

struct Dirs {
  Dirs() {
    std::string t = (fs::temp_directory_path() / "tw-dir-XXXXXX").string();
    root = ::mkdtemp(t.data());
    cwd = root + "/cwd";
    exe = root + "/exe";
    fs::create_directories(cwd);
    fs::create_directories(exe);
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root, cwd, exe;
};

void touch(const std::string& path) { std::ofstream(path) << ""; }

}  // namespace

TEST(Dir, RulesInOrder) {
  const std::nullopt_t unset = std::nullopt;
  struct Case {
    const char* name;
    std::optional<std::string> override_, xdg, home;
    const char* cwdMarker;  // entry to create in the working directory, or nullptr
    const char* exeMarker;
    bool devMode;
    bool cwdKnown;
    std::string want;  // "$cwd" and "$exe" stand for the test's directories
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
    SCOPED_TRACE(c.name);
    Dirs d;
    auto mark = [](const std::string& dir, const char* m) {
      if (!m) return;
      std::string name = m;
      if (name.ends_with("/"))
        fs::create_directory(dir + "/" + name);
      else
        touch(dir + "/" + name);
    };
    mark(d.cwd, c.cwdMarker);
    mark(d.exe, c.exeMarker);
    ScopedEnv env{{"TARNWICK_CONFIG_DIR", c.override_}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
    std::string want = c.want == "$cwd" ? d.cwd : c.want == "$exe" ? d.exe : c.want;
    EXPECT_EQ(resolveDir(c.cwdKnown ? d.cwd : "", d.exe, c.devMode), want);
  }
}

TEST(Dir, ProcessDirectoryAndOpen) {
  Dirs d;
  {
    ScopedEnv env{{"TARNWICK_CONFIG_DIR", " " + d.root + "/conf "}};
    EXPECT_EQ(store::Dir(), d.root + "/conf");
    auto st = store::Open();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ((*st)->Path(), d.root + "/conf/profiles.json");
    ASSERT_FALSE((*st)->SetLast("p-1"));
    EXPECT_TRUE(fs::exists(d.root + "/conf/profiles.json"));
  }
  {
    // A portable working directory wins over everything but the override.
    touch(d.cwd + "/portable");
    ScopedEnv env{{"TARNWICK_CONFIG_DIR", "  "}, {"XDG_CONFIG_HOME", "/nonexistent"}};
    ScopedCwd cwd(d.cwd);
    EXPECT_EQ(fs::canonical(store::Dir()), fs::canonical(d.cwd));
    auto st = store::Open();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(fs::canonical(fs::path((*st)->Path()).parent_path()), fs::canonical(d.cwd));
  }
}

TEST(Dir, ExecutableDirectory) {
  auto dir = store::ExeDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  EXPECT_TRUE(fs::exists(dir + "/tw_test_store")) << dir;
}

TEST(Dir, CleanAndJoin) {
  struct Case {
    const char *in, *want;
  } clean[] = {
      {"", "."},       {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/b/../../..", "/"},
      {"../a/..", ".."}, {"a/../../b", "../b"}, {"./", "."},        {"/x/./y/../z", "/x/z"},
  };
  for (auto& c : clean) EXPECT_EQ(store::detail::cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(store::detail::joinPath(".", "profiles.json"), "profiles.json");
  EXPECT_EQ(store::detail::joinPath("/cfg/", "tarnwick"), "/cfg/tarnwick");
  EXPECT_EQ(store::detail::joinPath("", "x"), "x");
  EXPECT_EQ(store::detail::joinPath("", ""), "");
}
