/*
 * Works out where the configuration directory is and gives lexical path helpers for building paths
 * under it. Dir gathers the process facts and hands them to ResolveDir, which applies its rules in
 * order and returns the first that matches. CleanPath and JoinPath never touch the file system,
 * and ExeDir reads the kernel's link to the running executable.
 */
#include "pkg/store/dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "pkg/rt/text.hpp"
#include "pkg/store/store.hpp"

namespace store {

namespace detail {

// Splits on '/', drops empty and '.' elements, and lets '..' cancel the element before it. A
// leading '..' of a relative path is kept, and a '..' at the root is dropped. Example:
// "../a/./b/../c" leaves the parts "..", "a" and "c", giving "../a/c".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool HasPortableMarker(const std::string& dir) {
  return Exists(JoinPath(dir, "profiles.json")) || Exists(JoinPath(dir, "portable"));
}

}  // namespace

// The first rule that yields a directory wins. If XDG_CONFIG_HOME is set but relative, base stays
// empty and HOME is not consulted, so the result is ".".
std::string ResolveDir(const std::string& cwd, const std::string& exe_dir, bool dev_mode) {
  if (auto v = rt::trim(Env("TARNWICK_CONFIG_DIR")); !v.empty()) return v;
  if (!cwd.empty() && HasPortableMarker(cwd)) return cwd;
  if (!exe_dir.empty() && HasPortableMarker(exe_dir)) return exe_dir;
  if (dev_mode && !cwd.empty()) return cwd;
  std::string base;
  if (auto xdg = Env("XDG_CONFIG_HOME"); !xdg.empty()) {
    // A relative value is not a configuration directory at all.
    if (xdg[0] == '/') base = xdg;
  } else if (auto home = Env("HOME"); !home.empty()) {
    base = JoinPath(home, ".config");
  }
  if (base.empty()) return ".";
  return JoinPath(base, "tarnwick");
}

}  // namespace detail

std::string ExeDir() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so only the n bytes it returned are used.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // The kernel marks an executable replaced on disk since it started.
  static constexpr std::string_view Deleted = " (deleted)";
  if (rt::has_suffix(exe, Deleted)) exe.resize(exe.size() - Deleted.size());
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  // An executable in the root directory has its slash at index 0, and its parent is "/" rather
  // than the empty string.
  return detail::CleanPath(slash == 0 ? "/" : exe.substr(0, slash));
}

bool DevMode() {
  auto dir = ExeDir();
  return !dir.empty() && dir.find(DevModeFragment) != std::string::npos;
}

std::string Dir() {
  std::string cwd;
  // With a null buffer getcwd allocates the path, which is freed after copying. On failure cwd
  // stays empty, and ResolveDir treats that as unknown.
  if (char* c = ::getcwd(nullptr, 0)) {
    cwd = c;
    std::free(c);
  }
  return detail::ResolveDir(cwd, ExeDir(), DevMode());
}

}  // namespace store
