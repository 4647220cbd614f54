#pragma once
// One tunnel connection over an established transport stream (either TLS transport): the
// handshake that trades the web session's identifier for the network parameters, then
// frames both ways and keep-alives beside them.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "pkg/device/pump.hpp"
#include "pkg/gateway/address.hpp"
#include "pkg/rt/buffered.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/log.hpp"
#include "vone/tunnel/frame.hpp"
#include "vone/tunnel/login_request.hpp"
#include "vone/tunnel/login_server.hpp"

namespace vone::tunnel {

struct Config {
  gateway::Address Gateway;  // the tunnel endpoint, required
  std::string ServerName;    // TLS name; empty: Gateway's host
  bool Insecure = false;   // skip certificate verification
  std::string TLSBackend;  // transport choice
  std::string HelperPath;  // path of the TLS helper program
  std::string SessionID;   // from the web login, required
  std::optional<rt::IP> ClientIP;  // written into the login request
  LoginRequestVariant Variant = LoginRequestVariant::Standard;
  bool SkipConnect = false;  // leave out the CONNECT preamble
  rt::Duration Timeout{};    // dial, TLS and handshake; 30 s when zero
  rt::Logf Logf;
};

inline constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration DefaultKeepAlive = std::chrono::seconds(15);
// Frames read while waiting for the login-server reply before giving up.
inline constexpr int MaxHandshakeFrames = 16;
// Read buffer in front of the transport: a header and a small payload cost one read.
inline constexpr size_t ReaderSize = 4096;

class Conn {
 public:
  // Takes over an established transport stream (the dialer does this; tests pass a socket).
  Conn(Config cfg, rt::StreamPtr transport);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the CONNECT preamble (unless SkipConnect) and the login request in one write,
  // then reads up to 16 frames for the login-server reply, all under the context's deadline
  // or Timeout. An error frame gives a ServerError; other failures are
  // "tunnel: send handshake: %w", "tunnel: parse type-%d reply: %w",
  // "tunnel: no login-server (type 4) reply after 16 packets" and the frame reader's.
  rt::Result<LoginServerPacket> Handshake(const rt::Context& ctx);

  // The type-7 frame that opens the data phase.
  rt::Result<> SendHandshakeComplete();

  // Sends an empty keep-alive frame (type 10 in mode 1, else 9) every `interval` (15 s when
  // not positive), the first one interval after the start, until ctx ends (its error is
  // returned) or a write fails (that error).
  rt::Error KeepAliveLoop(const rt::Context& ctx, int mode, rt::Duration interval);

  // One reader at a time, and only until the data phase starts reading Data().
  rt::Result<Frame> ReadFrame();
  // The data phase's link for the shared pump: it takes over the bytes received after the
  // handshake. Writes through it and through WriteFrame(s) never interleave.
  device::StreamLink& Data() { return data_; }
  // One run of the session's pump over Data(): an error frame ends it (a ServerError),
  // stray HTTP responses and other control frames are logged and stepped over.
  rt::Result<> RunData(const rt::Context& ctx, device::Pump& pump);

  // Writers may be several tasks: each call goes out whole, never interleaved with another.
  rt::Result<> WriteFrame(uint32_t type, std::span<const uint8_t> payload);
  // Bytes already made of whole frames (a batch built with AppendFrame), in one write.
  rt::Result<> WriteFrames(std::span<const uint8_t> frames);

  // Safe from any task, more than once: wakes a blocked read or write.
  void Close();

  const Config& Settings() const { return cfg_; }
  const rt::Logf& Log() const { return cfg_.Logf; }

 private:
  Config cfg_;
  rt::StreamPtr conn_;
  rt::BufferedStream br_;
  Codec codec_;
  device::StreamLink data_{codec_, br_};
};

// Opens the TLS stream to cfg.Gateway with the transport cfg.TLSBackend names (TLS 1.0, the
// gateway's four RSA suites) and returns a connection over it, ready for the handshake.
// Failures: "tunnel: Gateway is required", "tunnel: SessionID is required", and the
// transport's own errors unchanged.
rt::Result<std::unique_ptr<Conn>> Dial(const rt::Context& ctx, Config cfg);

}  // namespace vone::tunnel
