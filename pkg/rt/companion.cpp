#include "pkg/rt/companion.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace rt {

const Error ErrCompanionMissing("companion library missing");

Result<std::string> companion_path(std::string_view file_name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(errorf("where is the program: {}", ec.message()));
  return (self.parent_path() / file_name).string();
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
  if (::stat(path->c_str(), &st) != 0)
    return fail(Error(fmt::format("{}: {} is missing ({})", layer, *path, std::strerror(errno)), ErrCompanionMissing));
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & S_IWOTH) != 0)
    return fail(errorf("{}: {} may be changed by another user; not loaded", layer, *path));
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
  return std::shared_ptr<Companion>(new Companion(l->lib, l->entry));
}

Result<void*> load_companion(std::string_view layer, std::string_view file_name, const char* symbol) {
  auto l = open_library(layer, file_name, symbol);
  if (!l) return fail(l.error());
  return l->entry;
}

}  // namespace rt
