/*
 * Finds the program's companion libraries and loads them with dlopen. The search reads
 * /proc/self/exe and tries the program's own directory first, then the install directory relative
 * to it. open_library is the one path every load takes: find the file, stat it, check its owner
 * and mode, load it with all symbols bound, then look up the entry symbol. open_companion puts the
 * handle in a Companion that closes it on destruction, while load_companion keeps only the
 * symbol's address.
 */
#include "pkg/rt/companion.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pkg/rt/file.hpp"

// The build sets this from the install layout; a build that installs nothing keeps the
// companions beside the program only.
#ifndef TW_INSTALLED_COMPANION_DIR
#define TW_INSTALLED_COMPANION_DIR ""
#endif

namespace rt {

const Error ErrCompanionMissing("companion library missing");

const std::string_view InstalledCompanionDir = TW_INSTALLED_COMPANION_DIR;

std::vector<std::string> companion_dirs() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto own = self.parent_path();
  std::vector<std::string> dirs = {own.string()};
  if (!InstalledCompanionDir.empty()) {
    auto installed = (own / InstalledCompanionDir).lexically_normal();
    // lexically_normal keeps the slash of a path that ended in "..".
    auto text = installed.string();
    // For example, own "/opt/app/bin" with ".." normalizes to "/opt/app/", which becomes
    // "/opt/app". The size check keeps a bare "/".
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    // A relative directory that leads back to the program's own, such as ".", normalizes to the
    // same text and is not searched twice.
    if (text != dirs.front()) dirs.push_back(text);
  }
  return dirs;
}

Result<std::string> companion_path(std::string_view file_name) {
  auto dirs = companion_dirs();
  if (dirs.empty()) return fail(Error("where is the program: /proc/self/exe unreadable"));
  for (const auto& d : dirs) {
    std::string path = d + "/" + std::string(file_name);
    struct stat st {};
    // The first directory with an entry wins, so a copy beside the program hides the installed
    // one.
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  std::string where = dirs.front();
  // With two directories this gives "a or b"; with three it would give "a, b or c".
  for (size_t i = 1; i < dirs.size(); i++) where += (i + 1 == dirs.size() ? " or " : ", ") + dirs[i];
  return fail(Error(fmt::format("{} is missing from {}", file_name, where), ErrCompanionMissing));
}

bool companion_trusted(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return changeable_only_by_root_or_user(st);
}

Companion::~Companion() { ::dlclose(lib_); }

namespace {

struct Loaded {
  void* lib;
  void* entry;
};

Result<Loaded> open_library(std::string_view layer, std::string_view file_name, const char* symbol) {
  auto path = companion_path(file_name);
  if (!path) return fail(wrap(path.error(), "{}", layer));
  struct stat st {};
  // The file can vanish after companion_path found it, so it is checked again and errno is
  // reported.
  if (::stat(path->c_str(), &st) != 0)
    return fail(Error(fmt::format("{}: {} is missing ({})", layer, *path, std::strerror(errno)), ErrCompanionMissing));
  if (!companion_trusted(*path)) return fail(errorf("{}: {} may be changed by another user; not loaded", layer, *path));
  // RTLD_NOW makes unresolved symbols fail here; RTLD_LOCAL keeps this library's symbols out of
  // later lookups.
  void* lib = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(errorf("{}: cannot load {}: {}", layer, *path, ::dlerror()));
  void* entry = ::dlsym(lib, symbol);
  if (!entry) {
    ::dlclose(lib);
    return fail(errorf("{}: {} has no {}", layer, *path, symbol));
  }
  return Loaded{lib, entry};
}

}  // namespace

Result<std::shared_ptr<Companion>> open_companion(std::string_view layer, std::string_view file_name, const char* symbol) {
  auto l = open_library(layer, file_name, symbol);
  if (!l) return fail(l.error());
  // The constructor is private and reachable only through friendship, so make_shared cannot be
  // used.
  return std::shared_ptr<Companion>(new Companion(l->lib, l->entry));
}

Result<void*> load_companion(std::string_view layer, std::string_view file_name, const char* symbol) {
  auto l = open_library(layer, file_name, symbol);
  if (!l) return fail(l.error());
  // The handle is dropped without dlclose, so the library stays mapped until the process ends.
  return l->entry;
}

}  // namespace rt
