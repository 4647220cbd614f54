#pragma once
// The tunnel's connection through quillgate: the helper makes the TLS connection and relays
// it over its standard input and output in messages (a 4-byte little-endian length, then
// that many bytes). Each write becomes one message and so one TLS record of the helper;
// reads see a plain byte stream.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/rt/buffered.hpp"
#include "pkg/rt/process.hpp"
#include "vone/tunnel/transport.hpp"

namespace vone::tunnel {

// Largest message in either direction.
inline constexpr uint32_t MaxHelperMessage = 0x100000;
// The helper says hello only after its TCP connection and TLS handshake, so this bounds name
// resolution, connection and handshake together.
inline constexpr rt::Duration HelloTimeout = std::chrono::seconds(30);

// The error a write to a closed connection gets.
extern const rt::Error ErrClosedPipe;

class HelperConn : public rt::Stream {
 public:
  // Takes over a started helper whose hello has been read through `reader` (over *child).
  HelperConn(std::unique_ptr<rt::Child> child, std::unique_ptr<rt::BufferedStream> reader);
  ~HelperConn() override;
  HelperConn(const HelperConn&) = delete;
  HelperConn& operator=(const HelperConn&) = delete;

  rt::Result<size_t> read(rt::Bytes buf) override;
  rt::Result<size_t> write(rt::CBytes buf) override;
  using rt::Stream::write;
  // Kills the helper and reaps it; later reads see the end of the stream once nothing is
  // pending, later writes fail with ErrClosedPipe.
  void close() override;
  // A deadline here ends the connection and the helper for good when it passes (one timer
  // for both directions; the last one set counts; none clears it).
  void set_read_deadline(std::optional<rt::TimePoint> t) override { SetDeadline(t); }
  void set_write_deadline(std::optional<rt::TimePoint> t) override { SetDeadline(t); }

  pid_t Pid() const { return child_->pid(); }

 private:
  void SetDeadline(std::optional<rt::TimePoint> t);
  void RunTimer(const std::stop_token& stop);

  std::unique_ptr<rt::Child> child_;
  std::unique_ptr<rt::BufferedStream> r_;
  std::vector<uint8_t> pending_;
  size_t pending_at_ = 0;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::mutex timer_mu_;
  std::condition_variable_any timer_cv_;
  std::optional<rt::TimePoint> deadline_;
  std::jthread timer_;
};

// Starts the helper for p.Address (and p.ServerName as SNI when it is a host name) and
// waits for its hello.
rt::Result<std::unique_ptr<HelperConn>> DialHelper(const rt::Context& ctx, const DialParams& p);

// Reads the hello (length 1, byte 0) within `limit`, or until the context ends.
rt::Error AwaitHelperHello(const rt::Context& ctx, rt::Stream& r, rt::Duration limit = HelloTimeout);

}  // namespace vone::tunnel
