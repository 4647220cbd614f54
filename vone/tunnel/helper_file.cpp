#include "vone/tunnel/helper_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "pkg/rt/companion.hpp"
#include "pkg/rt/file.hpp"
#include "pkg/rt/text.hpp"
#include "tools/quill-gate/image.hpp"

namespace vone::tunnel {

namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsProgram(const std::string& path) { return IsFile(path) && ::access(path.c_str(), X_OK) == 0; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The user's cache directory, or the temporary directory when there is none.
std::string CacheDir() {
  // Like the base directory rules, a relative XDG_CACHE_HOME counts as unset.
  if (auto xdg = Env("XDG_CACHE_HOME"); !xdg.empty() && xdg[0] == '/') return xdg;
  if (auto home = Env("HOME"); !home.empty()) return home + "/.cache";
  if (auto tmp = Env("TMPDIR"); !tmp.empty()) return tmp;
  return "/tmp";
}

// Like mkdir -p with mode 0700 for what it creates. The last directory must be ours and
// closed to others: a program is about to be started from it, and the fallback parent is
// the shared temporary directory.
rt::Error MakePrivateDirs(const std::string& dir) {
  std::string path;
  for (const auto& part : rt::split_any(dir, "/")) {
    path += "/" + part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return rt::sys_error("mkdir " + path, errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return rt::sys_error("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return rt::errorf("mkdir {}: not a directory", dir);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return rt::errorf("mkdir {}: owned by another user or writable by others", dir);
  return {};
}

// Read from the start whatever the descriptor's offset.
bool Holds(int fd, std::span<const uint8_t> data) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    auto got = static_cast<size_t>(n);
    if (off + got > data.size() || std::memcmp(buf.data(), data.data() + off, got) != 0) return false;
    off += got;
  }
  return off == data.size();
}

bool HoldsAlready(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool same = Holds(fd, data);
  ::close(fd);
  return same;
}

rt::Result<Program> Trusted(const std::string& path) {
  auto f = rt::ProgramFile::open_trusted(path);
  if (!f) return rt::fail(rt::wrap(f.error(), "tunnel(helper)"));
  return f;
}

}  // namespace

rt::Error WriteFileIfChanged(const std::string& path, std::span<const uint8_t> data) {
  if (HoldsAlready(path, data)) return {};
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto err = MakePrivateDirs(dir)) return err;
  // Replacing the name, not the content, lets a helper already running from the old file
  // go on running.
  return rt::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0700);
}

rt::Result<std::string> ExtractHelper(std::span<const uint8_t> image) {
  if (image.empty()) return rt::fail(rt::Error("tunnel: no embedded helper for this platform"));
  std::string path = CacheDir() + "/dadurozire/quillgate";
  if (auto err = WriteFileIfChanged(path, image)) return rt::fail(rt::wrap(err, "tunnel: extract helper"));
  return path;
}

rt::Result<std::string> ExtractEmbeddedHelper() { return ExtractHelper(tools::quill_gate::Image()); }

namespace {

// Writes the image out and opens the copy, which must hold the image.
rt::Result<Program> OpenCarriedHelper(std::span<const uint8_t> image) {
  auto path = ExtractHelper(image);
  if (!path) return rt::fail(path.error());
  auto prog = Trusted(*path);
  if (!prog) return prog;
  // The name was checked and written by us, but the directories above it may be the user's:
  // what runs is what this descriptor holds, so that is what is compared.
  if (!Holds((*prog)->fd(), image)) return rt::fail(rt::errorf("tunnel(helper): {} changed after it was written", *path));
  return prog;
}

// Where the program keeps its companions (beside it in a build tree, its private directory
// when installed), then on the search path. A copy there that another user could have
// replaced is passed over, as the companion libraries are.
std::string FindInstalled() {
  for (const auto& dir : rt::companion_dirs())
    for (auto name : HelperNames)
      if (auto p = dir + "/" + std::string(name); IsFile(p) && rt::companion_trusted(p)) return p;
  auto path = rt::split_any(Env("PATH"), ":");
  for (auto name : HelperNames)
    for (const auto& d : path)
      if (auto p = d + "/" + std::string(name); IsProgram(p) && rt::companion_trusted(p)) return p;
  return {};
}

}  // namespace

bool HelperAvailable(std::string_view helper_path) {
  if (!helper_path.empty()) return IsFile(std::string(helper_path));
  if (!tools::quill_gate::Image().empty()) return true;
  return !FindInstalled().empty();
}

rt::Result<Program> FindHelper(std::string_view helper_path) {
  // Whichever way it was found, the program is opened once and checked: in TUN mode this
  // process is root, and every one of these places can be the user's.
  if (!helper_path.empty()) {
    if (IsFile(std::string(helper_path))) return Trusted(std::string(helper_path));
    return rt::fail(rt::errorf("tunnel(helper): {} not found", helper_path));
  }
  if (auto found = FindInstalled(); !found.empty()) return Trusted(found);
  if (!tools::quill_gate::Image().empty()) return OpenCarriedHelper(tools::quill_gate::Image());
  return rt::fail(rt::Error(
      "tunnel(helper): quillgate not found (beside the program or in its private directory, on PATH, or embedded; see tools/quill-gate)"));
}

}  // namespace vone::tunnel
