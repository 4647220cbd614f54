#include "tools/gatesim/netns.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace tools::gatesim {

rt::Result<bool> InInitialNetns() {
  struct stat self{}, other{};
  if (stat("/proc/self/ns/net", &self) != 0) return rt::fail(rt::sys_error("stat /proc/self/ns/net", errno));
  if (stat("/proc/1/ns/net", &other) == 0) return self.st_ino == other.st_ino && self.st_dev == other.st_dev;
  // Process 1 may be hidden (sandboxes): then only a namespace that `ip netns add` made,
  // one with a name under /run/netns, counts as not the host's.
  DIR* d = opendir("/run/netns");
  if (!d) return true;
  bool named = false;
  while (dirent* e = readdir(d)) {
    std::string p = std::string("/run/netns/") + e->d_name;
    if (e->d_name[0] == '.') continue;
    if (stat(p.c_str(), &other) == 0 && other.st_ino == self.st_ino && other.st_dev == self.st_dev) named = true;
  }
  closedir(d);
  return !named;
}

}  // namespace tools::gatesim
