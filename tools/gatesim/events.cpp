#include "tools/gatesim/events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tools::gatesim {

rt::Result<std::unique_ptr<Events>> Events::Open(const std::string& path) {
  if (path.empty()) return std::unique_ptr<Events>(new Events(STDERR_FILENO, false));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return rt::fail(rt::sys_error(fmt::format("open events log {}", path), errno));
  return std::unique_ptr<Events>(new Events(fd, true));
}

std::unique_ptr<Events> Events::ToSink(std::function<void(std::string_view line)> sink) {
  std::unique_ptr<Events> e(new Events(-1, false));
  e->sink_ = std::move(sink);
  return e;
}

Events::~Events() {
  if (owned_) ::close(fd_);
}

void Events::Emit(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  // One event is one line whatever the caller put in it.
  for (char c : line) buf.push_back(c == '\n' || c == '\r' ? ' ' : c);
  std::lock_guard lk(mu_);
  if (sink_) {
    sink_(buf);
    return;
  }
  buf.push_back('\n');
  // One write per line so that readers never see half a line.
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

}  // namespace tools::gatesim
