/*
 * Wraps TCP sockets as streams and supplies host:port helpers. Every FdStream descriptor is
 * non-blocking: read and write try the call first and, on EAGAIN, poll until data, space or the
 * stream's deadline. close() only shuts the socket down, which wakes pending calls and makes them
 * report ErrClosed; the descriptor itself is released in the destructor. dial_tcp resolves and
 * tries each address in order under both a timeout and the context; TcpListener binds the first
 * resolved address and polls in slices so that close is noticed.
 */
#include "pkg/rt/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/rt/deadline.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/text.hpp"

namespace rt {

namespace {

using detail::deadline_ticks;
using detail::poll_timeout_ms;

// Sets O_NONBLOCK while keeping the other file status flags.
void set_nonblock(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// Empty for a null pointer or a family other than AF_INET and AF_INET6.
std::string sockaddr_text(const void* p) {
  auto a = from_sockaddr(static_cast<const sockaddr*>(p));
  return a ? join_host_port(a->first.text(), a->second) : std::string();
}

// "[::1]:80" gives ("::1", "80"), "example:80" gives ("example", "80"), ":80" gives ("", "80"),
// and "a:b:80" fails with too many colons.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hp) {
  auto bad = [&](std::string_view why) { return fail(errorf("address {}: {}", hp, why)); };
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    // A closing bracket must be followed directly by ':'; "[::1]" and "[::1]x80" both fail here.
    if (end + 1 == hp.size()) return bad("missing port in address");
    if (hp[end + 1] != ':') return bad("missing port in address");
    host = std::string(hp.substr(1, end - 1));
    port = std::string(hp.substr(end + 2));
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) return bad("unexpected '[' in address");
  } else {
    auto c = hp.rfind(':');
    if (c == std::string_view::npos) return bad("missing port in address");
    host = std::string(hp.substr(0, c));
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) return bad("unexpected '[' in address");
    port = std::string(hp.substr(c + 1));
  }
  if (port.find('[') != std::string::npos || port.find(']') != std::string::npos) return bad("unexpected ']' in address");
  return std::pair{host, port};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  // Any colon means IPv6 text, which needs brackets so the port separator stays unambiguous.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}
std::string join_host_port(std::string_view host, int port) { return join_host_port(host, std::to_string(port)); }

// Digits only: "8080" gives 8080 and "70000" fails as invalid. Anything else is looked up as a TCP
// service name.
Result<uint16_t> lookup_port(std::string_view port) {
  if (port.empty()) return fail(Error("missing port"));
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec == std::errc() && p == port.data() + port.size()) {
    if (v > 65535) return fail(errorf("invalid port {}", quote(port)));
    return static_cast<uint16_t>(v);
  }
  std::string name(port);
  servent se{}, *res = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &res) == 0 && res)
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
  return fail(errorf("lookup tcp/{}: unknown port", port));
}

FdStream::FdStream(int fd) : fd_(fd) { set_nonblock(fd_); }
FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FdStream::close() {
  // The exchange makes only the first call shut the socket down. The descriptor stays open until
  // the destructor, so a call still running in another thread never acts on a number that has been
  // reused.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// Half-close: the peer reads end of stream while this side can still read.
void FdStream::close_write() { ::shutdown(fd_, SHUT_WR); }

void FdStream::set_read_deadline(std::optional<TimePoint> t) { rdl_ = deadline_ticks(t); }
void FdStream::set_write_deadline(std::optional<TimePoint> t) { wdl_ = deadline_ticks(t); }

Result<size_t> FdStream::read(Bytes buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    // Checked on every pass, so a close during the poll below ends the loop.
    if (closed_) return fail(ErrClosed);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    // After close(), the shutdown makes recv return 0; that is reported as ErrClosed rather than
    // the peer's end of stream.
    if (n == 0) return closed_ ? fail(ErrClosed) : fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return fail(ErrClosed);
      return fail(sys_error("read", errno));
    }
    int64_t dl = rdl_;
    int ms = poll_timeout_ms(dl);
    if (ms == 0) return fail(ErrTimeout);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    // rdl_ is read again, so a deadline moved while polling is honored; otherwise the loop retries
    // recv.
    if (r == 0 && rdl_ != 0 && poll_timeout_ms(rdl_) == 0) return fail(ErrTimeout);
  }
}

Result<size_t> FdStream::read_available(Bytes buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_) return fail(ErrClosed);
    // MSG_DONTWAIT: returns 0 at once when nothing is queued instead of waiting for data.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return closed_ ? fail(ErrClosed) : fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (closed_) return fail(ErrClosed);
    return fail(sys_error("read", errno));
  }
}

Result<size_t> FdStream::write(CBytes buf) {
  size_t done = 0;
  // Loops until all of buf is sent, so a partial send is never returned as success.
  while (done < buf.size()) {
    if (closed_) return fail(ErrClosed);
    // MSG_NOSIGNAL makes a write to a reset peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return fail(ErrClosed);
      return fail(sys_error("write", errno));
    }
    int ms = poll_timeout_ms(wdl_);
    if (ms == 0) return fail(ErrTimeout);
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, ms);
  }
  return done;
}

std::string FdStream::local_address() const {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  // Empty when getsockname fails.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return {};
  return sockaddr_text(&ss);
}

std::string FdStream::remote_address() const {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return {};
  return sockaddr_text(&ss);
}

Result<std::unique_ptr<FdStream>> dial_tcp(const Context& ctx, std::string_view host, uint16_t port, Duration timeout) {
  auto target = join_host_port(host, port);
  // A non-positive timeout adds no limit; the context's deadline still applies when it is earlier.
  TimePoint deadline = TimePoint::max();
  if (timeout > Duration::zero()) deadline = Clock::now() + timeout;
  if (auto dl = ctx.deadline(); dl && *dl < deadline) deadline = *dl;

  std::string h(host);
  // Strips brackets so "[::1]" reaches getaddrinfo as "::1".
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A literal needs no lookup, and asking which families are configured costs a netlink
  // exchange per dial.
  hints.ai_flags = IP::parse(h) ? AI_NUMERICHOST | AI_NUMERICSERV : AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(h.empty() ? nullptr : h.c_str(), std::to_string(port).c_str(), &hints, &res);
  // A failed first lookup is retried with no flags before giving up.
  if (gai != 0) {
    hints.ai_flags = 0;
    gai = getaddrinfo(h.empty() ? nullptr : h.c_str(), std::to_string(port).c_str(), &hints, &res);
  }
  if (gai != 0) return fail(errorf("dial tcp {}: lookup {}: {}", target, host, gai_strerror(gai)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);

  // Holds the failure from the latest address tried; only it is reported when every address fails.
  Error last;
  for (auto ai = res; ai; ai = ai->ai_next) {
    // Non-blocking from creation, so connect returns EINPROGRESS instead of waiting.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = sys_error("socket", errno);
      continue;
    }
    auto s = std::make_unique<FdStream>(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = wrap(sys_error("connect", errno), "dial tcp {}", target);
      continue;
    }
    // Slices keep cancellation prompt without an extra wake-up fd per dial.
    for (;;) {
      // Cancellation or the deadline ends the whole dial; later addresses are not tried.
      if (ctx.done()) return fail(wrap(ctx.err(), "dial tcp {}", target));
      auto now = Clock::now();
      if (now >= deadline) return fail(wrap(ErrTimeout, "dial tcp {}", target));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      // Polls at most 50 ms at a time. The +1 rounds up: with 0.4 ms left, left is 0 and the poll
      // still waits 1 ms instead of spinning.
      int ms = static_cast<int>(std::min<int64_t>(left + 1, 50));
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) break;
    }
    int err = 0;
    socklen_t l = sizeof err;
    // Once the socket is writable, SO_ERROR gives the connect result; 0 means connected.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err == 0) return s;
    last = wrap(sys_error("connect", err), "dial tcp {}", target);
  }
  // Reached when the lookup returned no entries, so there is no per-address error to report.
  if (!last) last = errorf("dial tcp {}: no address", target);
  return fail(last);
}

Result<std::unique_ptr<FdStream>> dial_tcp(const Context& ctx, std::string_view hostport, Duration timeout) {
  auto hp = split_host_port(hostport);
  if (!hp) return fail(hp.error());
  auto port = lookup_port(hp->second);
  if (!port) return fail(port.error());
  return dial_tcp(ctx, hp->first, *port, timeout);
}

// Only the first getaddrinfo entry is bound; others are ignored.
Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view hostport) {
  auto hp = split_host_port(hostport);
  if (!hp) return fail(wrap(hp.error(), "listen tcp {}", hostport));
  auto port = lookup_port(hp->second);
  if (!port) return fail(wrap(port.error(), "listen tcp {}", hostport));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string& h = hp->first;
  int gai = getaddrinfo(h.empty() ? nullptr : h.c_str(), std::to_string(*port).c_str(), &hints, &res);
  if (gai != 0) return fail(errorf("listen tcp {}: lookup {}: {}", hostport, h, gai_strerror(gai)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(wrap(sys_error("socket", errno), "listen tcp {}", hostport));
  int one = 1;
  // SO_REUSEADDR allows rebinding the port while old connections from an earlier listener are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    // The errno error is kept as the cause while the message reads "listen tcp <hostport>: bind:
    // ...".
    return fail(Error(fmt::format("listen tcp {}: bind: {}", hostport, sys_error("", e).message()), sys_error("bind", e)));
  }
  if (::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return fail(wrap(sys_error("listen", e), "listen tcp {}", hostport));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd));
}

TcpListener::~TcpListener() {
  // Shutting down first wakes any accept still polling; the descriptor is released only
  // afterwards.
  close();
  ::close(fd_);
}

void TcpListener::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<FdStream>> TcpListener::accept() {
  for (;;) {
    if (closed_) return fail(ErrClosed);
    pollfd p{fd_, POLLIN, 0};
    // One-second slices bound how long a close() goes unnoticed by a blocked accept.
    int r = ::poll(&p, 1, 1000);
    if (closed_) return fail(ErrClosed);
    if (r <= 0) continue;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Transient failures, including a connection aborted before it was taken, are retried.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (closed_) return fail(ErrClosed);
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: back off instead of spinning; connections are served once some close.
        ::poll(nullptr, 0, 50);
        continue;
      }
      return fail(sys_error("accept", errno));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // FdStream makes the accepted socket non-blocking in its constructor.
    return std::make_unique<FdStream>(fd);
  }
}

// After a listen on port 0, this reports the port the system chose; empty when getsockname fails.
std::string TcpListener::address() const {
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &l) != 0) return {};
  return sockaddr_text(&ss);
}

}  // namespace rt
