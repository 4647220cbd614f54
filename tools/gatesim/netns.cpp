#include "tools/gatesim/netns.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tools::gatesim {

rt::Result<bool> in_initial_netns() {
  struct stat self{}, init{};
  if (stat("/proc/self/ns/net", &self) != 0) return rt::fail(rt::sys_error("stat /proc/self/ns/net", errno));
  // Without the right to look at process 1 we cannot tell: assume the host's namespace.
  if (stat("/proc/1/ns/net", &init) != 0) return true;
  return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

}  // namespace tools::gatesim
