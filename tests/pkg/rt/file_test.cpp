#include "pkg/rt/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/netlab/tempdir.hpp"

namespace {

using netlab::TempDir;

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path) << data;
  ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

// The file's mode: 0600 for a new one, an existing one's own unless a mode is asked for;
// missing directories are made 0700; a link stays a link; nothing else is left behind.
TEST(WriteFileAtomic, ModesDirectoriesAndLinks) {
  TempDir dir;
  struct Case {
    const char* Name;
    mode_t Before;  // 0: no file before
    std::optional<mode_t> Asked;
    mode_t Want;
  };
  const Case cases[] = {
      {"new file", 0, std::nullopt, 0600},
      {"existing file keeps its mode", 0640, std::nullopt, 0640},
      {"asked mode over a new file", 0, 0700, 0700},
      {"asked mode over an existing file", 0644, 0600, 0600},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto sub = dir.File("d" + std::to_string(i++));
    auto path = sub + "/deeper/f";
    if (c.Before != 0) {
      ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
      ASSERT_EQ(::mkdir((sub + "/deeper").c_str(), 0755), 0);
      Put(path, "old", c.Before);
    }
    ASSERT_FALSE(rt::write_file_atomic(path, "new contents", c.Asked)) << c.Name;
    EXPECT_EQ(Contents(path), "new contents") << c.Name;
    EXPECT_EQ(ModeOf(path), c.Want) << c.Name;
    if (c.Before == 0) {
      EXPECT_EQ(ModeOf(sub), 0700u) << c.Name;
    }
    EXPECT_EQ(netlab::ListDir(sub + "/deeper"), std::vector<std::string>{"f"}) << c.Name;
  }

  // A link is refused, never written through (an elevated instance writes in the user's
  // directories), and both it and what it names stay as they were.
  Put(dir.File("real"), "old", 0644);
  ASSERT_EQ(::symlink("real", dir.File("link").c_str()), 0);
  auto err = rt::write_file_atomic(dir.File("link"), "through the link");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write " + dir.File("link") + ": a symbolic link; not written through");
  struct stat st{};
  ASSERT_EQ(::lstat(dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Contents(dir.File("real")), "old");
  ASSERT_EQ(::symlink("nowhere", dir.File("dangling").c_str()), 0);
  EXPECT_TRUE(rt::write_file_atomic(dir.File("dangling"), "x", 0600));
  EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
}

// A write that cannot be made leaves the old file exactly as it was and no temporary file.
TEST(WriteFileAtomic, FailureLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  Put(dir.File("keep"), "old", 0600);
  ASSERT_EQ(::mkdir(dir.File("adir").c_str(), 0700), 0);
  struct Case {
    const char* Name;
    std::string Path;
    std::string WantPrefix;
  };
  const Case cases[] = {
      {"a directory in the way", dir.File("adir"), "write " + dir.File("adir") + ": not a regular file"},
      {"a file where a directory must be", dir.File("keep/f"), "mkdir " + dir.File("keep") + ": "},
  };
  for (const auto& c : cases) {
    auto err = rt::write_file_atomic(c.Path, "new");
    ASSERT_TRUE(err) << c.Name;
    EXPECT_TRUE(err.message().starts_with(c.WantPrefix)) << c.Name << ": " << err.message();
    EXPECT_EQ(Contents(dir.File("keep")), "old") << c.Name;
    EXPECT_EQ(netlab::ListDir(dir.GetPath()), (std::vector<std::string>{"adir", "keep"})) << c.Name;
  }
}

// Every step's failure is reported, and the temporary file goes unless the rename took it.
TEST(ReplacementFile, TemporaryGoesOnEveryWayOutButCommit) {
  TempDir dir;
  auto path = dir.File("cfg.ini");
  Put(path, "old", 0644);
  {
    auto f = rt::ReplacementFile::create(path, ".cfg-*.tmp");
    ASSERT_TRUE(f) << f.error().message();
    auto name = f->temp_path().substr(dir.GetPath().size() + 1);
    EXPECT_TRUE(name.starts_with(".cfg-") && name.ends_with(".tmp") && name.size() > 9) << name;
    ASSERT_FALSE(f->write("abandoned"));
  }
  EXPECT_EQ(netlab::ListDir(dir.GetPath()), std::vector<std::string>{"cfg.ini"});
  EXPECT_EQ(Contents(path), "old");

  auto f = rt::ReplacementFile::create(path, ".cfg-*.tmp");
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->write("new"));
  ASSERT_FALSE(f->chmod(0600));
  ASSERT_FALSE(f->commit());
  EXPECT_EQ(Contents(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(netlab::ListDir(dir.GetPath()), std::vector<std::string>{"cfg.ini"});

  auto missing = rt::ReplacementFile::create(dir.File("gone/cfg.ini"), ".cfg-*.tmp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("create " + dir.File("gone/.cfg-"))) << missing.error().message();

  // The rename cannot put a file where a directory stands.
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  {
    auto blocked = rt::ReplacementFile::create(dir.File("sub"), ".cfg-*.tmp");
    ASSERT_TRUE(blocked);
    auto err = blocked->commit();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("rename ")) << err.message();
  }
  EXPECT_EQ(netlab::ListDir(dir.GetPath()), (std::vector<std::string>{"cfg.ini", "sub"}));
}

// A missing file is no error; what is not a regular file is one, found without waiting on it.
TEST(ReadFile, WholeFileMissingOrRefused) {
  TempDir dir;
  Put(dir.File("f"), std::string(40000, 'x'), 0600);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);

  auto whole = rt::read_file(dir.File("f"));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(**whole, std::string(40000, 'x'));
  auto missing = rt::read_file(dir.File("none"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  struct Case {
    std::string Path;
    std::string Want;
  };
  const Case refused[] = {
      {dir.File("fifo"), "read " + dir.File("fifo") + ": not a regular file"},
      {dir.File("d"), "read " + dir.File("d") + ": Is a directory"},
  };
  for (const auto& c : refused) {
    auto r = rt::read_file(c.Path);
    ASSERT_FALSE(r) << c.Path;
    EXPECT_EQ(r.error().message(), c.Want);
  }
}
