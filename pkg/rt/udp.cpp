/*
 * UDP sockets on non-blocking descriptors, each paired with an eventfd that close() makes
 * readable. Every blocking operation tries its system call first and, on EAGAIN, waits in poll on
 * both descriptors against an atomic deadline that other threads may move. UdpAddress holds an
 * IPv4 or IPv6 sockaddr copied with its exact length, and comes from resolve, from_sockaddr or the
 * kernel. bind and dial open the socket in the address's family; dial connects, so write needs no
 * address. The batch forms move up to 64 datagrams per system call with recvmmsg and sendmmsg.
 */
#include "pkg/rt/udp.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/rt/deadline.hpp"
#include "pkg/rt/net.hpp"

namespace rt {

namespace {

// Returns a null pointer on success; the descriptors come back in fd and wake. Callers wrap them
// in a UdpSocket at once, and its destructor closes both. If eventfd fails, fd is closed here, so
// nothing is left open.
Result<std::unique_ptr<UdpSocket>> open_socket(int family, int& fd, int& wake) {
  fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(sys_error("socket", errno));
  wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error("eventfd", e));
  }
  return nullptr;
}

}  // namespace

// ---- addresses ----

Result<UdpAddress> UdpAddress::resolve(std::string_view hostport) {
  auto hp = split_host_port(hostport);
  if (!hp) return fail(hp.error());
  auto& [host, port_text] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The port must be all digits and at most 65535: "h:70000", "h:8a" and "h:" all fail as an
  // invalid port.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return fail(errorf("address {}: invalid port", hostport));
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return fail(errorf("lookup {}: {}", host, gai_strerror(gai)));
  // The guard frees the list on every return, including the one that returns a found address.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  // The first IPv4 or IPv6 entry wins, in the order getaddrinfo returns them.
  for (auto ai = res; ai; ai = ai->ai_next) {
    auto a = from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!a.empty()) return a;
  }
  return fail(errorf("lookup {}: no address", host));
}

UdpAddress UdpAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  UdpAddress a;
  if (!sa) return a;
  // Exactly the family's structure size is copied. Other families, or lengths shorter than that
  // size, give a default-constructed address.
  size_t want = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
  if (want == 0 || len < want) return a;
  std::memcpy(&a.ss_, sa, want);
  a.len_ = static_cast<socklen_t>(want);
  return a;
}

uint16_t UdpAddress::port() const {
  // Ports are stored in network byte order and converted here.
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string UdpAddress::text() const { return empty() ? std::string() : sockaddr_text(&ss_); }

bool UdpAddress::operator==(const UdpAddress& o) const {
  // The stored bytes are compared directly, so the same endpoint written as IPv4 and as
  // IPv4-mapped IPv6 counts as two different addresses.
  return len_ == o.len_ && std::memcmp(&ss_, &o.ss_, len_) == 0;
}

// ---- the socket ----

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(std::string_view local) {
  // The address is resolved first so the socket is opened in its family.
  auto addr = UdpAddress::resolve(local);
  if (!addr) return fail(wrap(addr.error(), "listen udp {}", local));
  int fd = -1, wake = -1;
  if (auto o = open_socket(addr->family(), fd, wake); !o) return fail(wrap(o.error(), "listen udp {}", local));
  // s owns both descriptors before bind, so a failed bind closes them through the destructor.
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, wake));
  if (::bind(fd, addr->native(), addr->native_size()) != 0)
    return fail(wrap(sys_error("bind", errno), "listen udp {}", local));
  return s;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::dial(const UdpAddress& remote) {
  if (remote.empty()) return fail(Error("dial udp: no address"));
  int fd = -1, wake = -1;
  if (auto o = open_socket(remote.family(), fd, wake); !o) return fail(wrap(o.error(), "dial udp {}", remote.text()));
  std::unique_ptr<UdpSocket> s(new UdpSocket(fd, wake));
  // Connecting sets the default peer, so write() can send without an address.
  if (auto c = s->connect(remote); !c) return fail(c.error());
  return s;
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  ::close(wake_fd_);
}

Result<> UdpSocket::connect(const UdpAddress& remote) {
  if (remote.empty()) return fail(Error("dial udp: no address"));
  // A connected UDP socket sends to remote by default and receives datagrams only from it.
  if (::connect(fd_, remote.native(), remote.native_size()) != 0)
    return fail(wrap(sys_error("connect", errno), "dial udp {}", remote.text()));
  return {};
}

void UdpSocket::close() {
  // Only the first call writes. The descriptors themselves stay open until the destructor, so no
  // waiter ever polls a closed descriptor.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // The eventfd stays readable from now on, so every waiter, present and future, wakes.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void UdpSocket::set_read_deadline(std::optional<TimePoint> t) { rdl_ = detail::deadline_ticks(t); }
void UdpSocket::set_write_deadline(std::optional<TimePoint> t) { wdl_ = detail::deadline_ticks(t); }

Result<> UdpSocket::wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_) return fail(ErrClosed);
    // A result of 0 means the deadline has passed. Otherwise each pass of the loop recomputes the
    // wait, so a deadline moved meanwhile takes effect.
    int ms = detail::poll_timeout_ms(deadline);
    if (ms == 0) return fail(ErrTimeout);
    pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    // EINTR and a poll that times out both loop back to the closed and deadline checks.
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno != EINTR) return fail(sys_error("poll", errno));
    if (closed_) return fail(ErrClosed);
    // Any revents, POLLERR included, returns, so the caller's next system call reports the pending
    // error itself.
    if (r > 0 && p[0].revents != 0) return {};
  }
}

Result<size_t> UdpSocket::read(Bytes buf, UdpAddress* from) {
  for (;;) {
    if (closed_) return fail(ErrClosed);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // A datagram longer than buf is cut to fit, and n counts only the bytes copied.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      // from is filled only when the caller passes one.
      if (from) *from = UdpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error("read udp", errno));
    if (auto w = wait(POLLIN, rdl_); !w) return fail(w.error());
  }
}

Result<size_t> UdpSocket::send(CBytes datagram, const UdpAddress* to) {
  for (;;) {
    if (closed_) return fail(ErrClosed);
    // With no address, the datagram goes to the peer set by connect.
    ssize_t n = to ? ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, to->native(), to->native_size())
                   : ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error("write udp", errno));
    if (auto w = wait(POLLOUT, wdl_); !w) return fail(w.error());
  }
}

Result<size_t> UdpSocket::write(CBytes datagram) { return send(datagram, nullptr); }

Result<size_t> UdpSocket::write_to(CBytes datagram, const UdpAddress& to) {
  // An empty address is rejected before any system call.
  if (to.empty()) return fail(Error("write udp: no address"));
  return send(datagram, &to);
}

namespace {
// Datagrams per system call of the burst forms; a longer span takes several.
constexpr size_t BatchCalls = 64;
}  // namespace

Result<size_t> UdpSocket::read_batch(std::span<Bytes> bufs, std::span<size_t> sizes) {
  // At most 64 datagrams per call: 100 buffers with 100 sizes still read at most 64. Entries of
  // sizes beyond the returned count are left as they were.
  const size_t want = std::min({bufs.size(), sizes.size(), BatchCalls});
  if (want == 0) return size_t{0};
  std::array<mmsghdr, BatchCalls> msgs{};
  std::array<iovec, BatchCalls> iov{};
  for (size_t i = 0; i < want; i++) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (closed_) return fail(ErrClosed);
    // msg_name is left null, so senders' addresses are not collected.
    int n = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; i++) sizes[static_cast<size_t>(i)] = msgs[static_cast<size_t>(i)].msg_len;
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(sys_error("read udp", errno));
    if (auto w = wait(POLLIN, rdl_); !w) return fail(w.error());
  }
}

// Sends in chunks of 64, and a partial send resumes where it stopped. For example, 150 datagrams
// go as 64, 64 and 22, and if the first call sends only 40, the next chunk starts at the 41st.
Result<size_t> UdpSocket::write_batch_to(std::span<const CBytes> datagrams, const UdpAddress& to) {
  if (to.empty()) return fail(Error("write udp: no address"));
  std::array<mmsghdr, BatchCalls> msgs{};
  std::array<iovec, BatchCalls> iov{};
  size_t done = 0;
  while (done < datagrams.size()) {
    if (closed_) return fail(ErrClosed);
    const size_t n = std::min(datagrams.size() - done, BatchCalls);
    for (size_t i = 0; i < n; i++) {
      const CBytes d = datagrams[done + i];
      // iovec has no const form; sendmmsg only reads the data.
      iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      // Each header is reset because a previous round set msg_len in it.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.native());
      msgs[i].msg_hdr.msg_namelen = to.native_size();
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // Once some datagrams have gone out, a failure returns how many were sent rather than the
      // error.
      if (done) return done;
      return fail(sys_error("write udp", errno));
    }
    if (auto w = wait(POLLOUT, wdl_); !w) {
      if (done) return done;
      return fail(w.error());
    }
  }
  return done;
}

UdpAddress UdpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If getsockname fails, an empty address is returned.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return UdpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace rt
