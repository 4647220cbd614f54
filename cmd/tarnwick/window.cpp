#include "cmd/tarnwick/window.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cmd::tarnwick {

rt::Result<std::string> WindowLibraryPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return rt::fail(rt::errorf("window: where is the program: {}", ec.message()));
  return (self.parent_path() / ui::LibraryName).string();
}

rt::Result<ui::RunFunc> LoadWindow() {
  auto path = WindowLibraryPath();
  if (!path) return rt::fail(path.error());
  // Code runs with the user's rights (and elevated, after a relaunch): a library that
  // someone else could have replaced is not loaded.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0)
    return rt::fail(rt::errorf("window: {} is missing ({}); use --headless", *path, std::strerror(errno)));
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & S_IWOTH) != 0)
    return rt::fail(rt::errorf("window: {} may be changed by another user; not loaded", *path));
  // Every symbol bound now, so a library from another build fails here and not mid-session.
  void* lib = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return rt::fail(rt::errorf("window: cannot load {}: {}", *path, ::dlerror()));
  auto* entry = static_cast<const ui::RunFunc*>(::dlsym(lib, ui::EntryName));
  if (!entry || !*entry) return rt::fail(rt::errorf("window: {} has no {}", *path, ui::EntryName));
  return *entry;
}

}  // namespace cmd::tarnwick
