#pragma once
// Kernel TCP: connected streams, listeners and dialing with a context, plus the host:port
// helpers every layer needs.
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/rt/stream.hpp"

namespace rt {

// "host:port", "[v6]:port" -> host, port text. Error text follows the usual
// "address x: missing port in address" forms.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport);
// Puts an IPv6 host in brackets.
std::string join_host_port(std::string_view host, std::string_view port);
std::string join_host_port(std::string_view host, int port);
// Decimal port or a TCP service name ("http"); an error otherwise.
Result<uint16_t> lookup_port(std::string_view port);

// A connected socket fd as a Stream. Owns the fd.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  Result<size_t> read(Bytes buf) override;
  Result<size_t> read_available(Bytes buf) override;
  Result<size_t> write(CBytes buf) override;
  using Stream::write;
  void close() override;
  void set_read_deadline(std::optional<TimePoint> t) override;
  void set_write_deadline(std::optional<TimePoint> t) override;
  std::string local_address() const override;
  std::string remote_address() const override;
  int fd() const { return fd_; }
  // Half-close of the sending side (the peer reads end of stream).
  void close_write();

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> rdl_{0}, wdl_{0};  // deadlines as steady ticks, 0 = none
};

// Dials host:port over TCP (names through the system resolver), bounded by ctx and by
// `timeout` when it is non-zero. TCP_NODELAY is set: proxies and tunnels must not hold
// back small writes.
Result<std::unique_ptr<FdStream>> dial_tcp(const Context& ctx, std::string_view host, uint16_t port,
                                           Duration timeout = Duration::zero());
Result<std::unique_ptr<FdStream>> dial_tcp(const Context& ctx, std::string_view hostport,
                                           Duration timeout = Duration::zero());

class TcpListener {
 public:
  // "host:port"; port 0 picks a free port. SO_REUSEADDR is set so a restarted program gets
  // its ports back at once.
  static Result<std::unique_ptr<TcpListener>> listen(std::string_view hostport);
  ~TcpListener();
  // ErrClosed once close() was called (from any thread).
  Result<std::unique_ptr<FdStream>> accept();
  void close();
  // The bound address, "127.0.0.1:1080".
  std::string address() const;
  int fd() const { return fd_; }

 private:
  explicit TcpListener(int fd) : fd_(fd) {}
  int fd_;
  std::atomic<bool> closed_{false};
};

// Formats a sockaddr as host:port.
std::string sockaddr_text(const void* sa);

}  // namespace rt
