/*
 * Runs the control socket. Start binds and listens on a UNIX socket and starts an acceptor thread,
 * which polls and spawns one thread per connection. Each connection thread splits its input into
 * lines, passes each trimmed, non-empty line to the handler and writes the reply back with a
 * newline. The destructor cancels the context, shuts the sockets down, joins the threads, then
 * closes and unlinks. ControlRequest is the client side: it sends one line and waits a bounded
 * time for one reply line.
 */
#include "tools/gatesim/control.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/rt/text.hpp"

namespace tools::gatesim {

namespace {

// Caps both a pending command line on the server and a reply collected by ControlRequest.
constexpr size_t MaxLine = 4096;

rt::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, hence >=; the memcpy copies that NUL too.
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return rt::fail(rt::errorf("control socket path {} is empty or too long", rt::quote(path)));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return sa;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE; a zero or failed send makes the
    // whole write report false.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

rt::Result<std::unique_ptr<ControlServer>> ControlServer::Start(const std::string& path, Handler handler) {
  auto sa = UnixAddr(path);
  if (!sa) return rt::fail(sa.error());
  struct stat st{};
  // lstat does not follow links, so a symlink at the path counts as a file that is not a socket
  // and is refused.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return rt::fail(rt::errorf("control socket {}: a file that is not a socket is in the way", path));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::fail(rt::sys_error("control socket", errno));
  // Only the owner may send faults: the mode is set before anyone can connect.
  mode_t old = umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa);
  // errno is saved before umask runs; it is read again after listen only when bind succeeded, so
  // the error reported belongs to the call that failed.
  int err = errno;
  umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    if (rc == 0) err = errno;
    ::close(fd);
    return rt::fail(rt::sys_error("control socket " + path, err));
  }
  std::unique_ptr<ControlServer> s(new ControlServer());
  s->path_ = path;
  s->fd_ = fd;
  s->handler_ = std::move(handler);
  // Cancelling ctx_ is how the acceptor and connection loops learn to stop; they check it between
  // polls and reads.
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  s->acceptor_ = std::jthread([p = s.get()] {
    pthread_setname_np(pthread_self(), "gs-control");
    p->AcceptLoop();
  });
  return s;
}

ControlServer::~ControlServer() {
  // Order matters: cancel and shut the listener so AcceptLoop exits, then join it so no client is
  // added. Next, shut down the client sockets to wake their recv calls, and only then clear
  // clients_, which joins those threads.
  if (cancel_) cancel_();
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  clients_.clear();
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void ControlServer::AcceptLoop() {
  while (!ctx_.done()) {
    pollfd p{fd_, POLLIN, 0};
    // The 500 ms timeout bounds how long the loop takes to notice cancellation.
    int rc = ::poll(&p, 1, 500);
    if (ctx_.done()) return;
    if (rc <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Retryable accept errors loop again; any other error ends accepting for good.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    client_fds_.push_back(c);
    // Client threads are joined only when the server is destroyed.
    clients_.emplace_back([this, c] { GetServe(c); });
  }
}

void ControlServer::GetServe(int fd) {
  std::string buf;
  char chunk[512];
  while (!ctx_.done()) {
    // Lines already buffered are answered before any more input is read, so several commands
    // arriving in one chunk get their replies in order.
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = rt::trim(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      if (line.empty()) continue;
      if (!WriteAll(fd, handler_(line) + "\n")) break;
      continue;
    }
    // Checked only when no newline is buffered, so an unterminated line longer than MaxLine is
    // refused.
    if (buf.size() > MaxLine) {
      WriteAll(fd, "error line too long\n");
      break;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
  }
  std::lock_guard lk(mu_);
  // The fd leaves client_fds_ under mu_ before it is closed, so the destructor shuts down only
  // sockets that are still open here.
  client_fds_.remove(fd);
  ::close(fd);
}

rt::Result<std::string> ControlRequest(const std::string& path, const std::string& line, rt::Duration timeout) {
  auto sa = UnixAddr(path);
  if (!sa) return rt::fail(sa.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::fail(rt::sys_error("socket", errno));
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0)
    return rt::fail(rt::sys_error("connect " + path, errno));
  if (!WriteAll(fd, line + "\n")) return rt::fail(rt::sys_error("send", errno));
  // The deadline covers only the wait for the reply, not connecting or sending.
  auto deadline = rt::Clock::now() + timeout;
  std::string reply;
  char chunk[512];
  while (reply.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now()).count();
    if (left <= 0) return rt::fail(rt::ErrTimeout);
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption just loops, and the next check of the time left returns
    // ErrTimeout.
    if (::poll(&p, 1, int(left)) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return rt::fail(rt::Error("control socket closed without a reply"));
    reply.append(chunk, size_t(n));
    if (reply.size() > MaxLine) return rt::fail(rt::Error("reply too long"));
  }
  // Any bytes after the first newline are discarded.
  return reply.substr(0, reply.find('\n'));
}

}  // namespace tools::gatesim
