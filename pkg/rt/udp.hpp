#pragma once
// Kernel UDP: one socket, bound and optionally connected, with read and write deadlines and a
// close() that wakes a read blocked in another thread.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/rt/stream.hpp"

namespace rt {

// A resolved socket address (IPv4 or IPv6 plus port) as the kernel takes it.
class UdpAddress {
 public:
  UdpAddress() = default;
  // "host:port" or "[v6]:port"; a host name goes through the system resolver and the first
  // address is taken. An empty host is the IPv4 wildcard address.
  static Result<UdpAddress> resolve(std::string_view hostport);
  // From a kernel socket address; an empty address for families other than IPv4 and IPv6.
  static UdpAddress from_sockaddr(const sockaddr* sa, socklen_t len);

  bool empty() const { return len_ == 0; }
  int family() const { return empty() ? AF_UNSPEC : ss_.ss_family; }
  uint16_t port() const;
  // "192.0.2.1:1701", "[2001:db8::1]:443"; empty for an empty address.
  std::string text() const;
  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t native_size() const { return len_; }
  bool operator==(const UdpAddress& o) const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// One UDP socket. Reads take one datagram each; a datagram longer than the buffer is cut to
// it and the rest is lost, as the kernel does. One reader and any number of writers may use
// it at once, and close() may come from any thread.
class UdpSocket {
 public:
  // Binds to "host:port" (port 0: any free port; "0.0.0.0:0" or ":0" for all IPv4 addresses).
  static Result<std::unique_ptr<UdpSocket>> bind(std::string_view local);
  // Binds to any free port of the address family of `remote` and connects to it: write() then
  // needs no address and reads take datagrams from that peer only.
  static Result<std::unique_ptr<UdpSocket>> dial(const UdpAddress& remote);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Fixes the peer of a bound socket (as dial does).
  Result<> connect(const UdpAddress& remote);

  // One datagram; ErrTimeout past the read deadline, ErrClosed once close() was called.
  // `from`, when given, receives the sender's address.
  Result<size_t> read(Bytes buf, UdpAddress* from = nullptr);
  // One datagram to the connected peer / to `to`. ErrTimeout, ErrClosed as for reads.
  Result<size_t> write(CBytes datagram);
  Result<size_t> write_to(CBytes datagram, const UdpAddress& to);

  // The burst forms, one system call for many datagrams. read_batch waits as read does for
  // the first datagram, then takes only those already queued, up to bufs.size(); sizes[i]
  // gets the length of the datagram in bufs[i]. write_batch_to sends them in order and
  // returns how many went: all, unless it fails after some went.
  Result<size_t> read_batch(std::span<Bytes> bufs, std::span<size_t> sizes);
  Result<size_t> write_batch_to(std::span<const CBytes> datagrams, const UdpAddress& to);

  // Wakes blocked reads and writes, which return ErrClosed; later calls fail the same way.
  // Idempotent. The descriptor itself is released by the destructor, so a call racing with
  // close() never touches a descriptor number that was handed out again.
  void close();
  bool closed() const { return closed_; }

  // nullopt clears the deadline; it applies to the calls that start after it is set.
  void set_read_deadline(std::optional<TimePoint> t);
  void set_write_deadline(std::optional<TimePoint> t);
  void set_deadline(std::optional<TimePoint> t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }

  UdpAddress local_address() const;
  uint16_t local_port() const { return local_address().port(); }
  int fd() const { return fd_; }

 private:
  UdpSocket(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  // Waits until fd_ is ready for `events`; ErrTimeout past the deadline, ErrClosed on close.
  Result<> wait(short events, const std::atomic<int64_t>& deadline);
  Result<size_t> send(CBytes datagram, const UdpAddress* to);

  int fd_;
  int wake_fd_;  // an eventfd that close() signals
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdl_{0}, wdl_{0};  // deadlines as steady ticks, 0 = none
};

}  // namespace rt
