/*
 * Runs one TLS tunnel connection to the gateway. Dial checks the config, chooses a TLS backend and
 * opens the stream. Conn then performs Handshake, which sends an optional CONNECT preamble plus
 * the login request in one write and reads frames until the login-server reply. After that come
 * SendHandshakeComplete and the long-running KeepAliveLoop and RunData. Writes go through data_
 * and handshake reads through the buffered reader br_, both on the same stream, which the
 * destructor closes.
 */
#include "vone/tunnel/conn.hpp"

#include "pkg/rt/exchange.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/ticker.hpp"
#include "vone/tunnel/server_error.hpp"
#include "vone/tunnel/transport.hpp"

namespace vone::tunnel {

// br_ wraps *conn_, so conn_ must be initialised before it; a zero or negative timeout takes the
// default.
Conn::Conn(Config cfg, rt::StreamPtr transport) : cfg_(std::move(cfg)), conn_(std::move(transport)), br_(*conn_, ReaderSize) {
  if (cfg_.Timeout <= rt::Duration::zero()) cfg_.Timeout = DefaultTimeout;
}

// Close and the destructor both close the stream, so it can be closed twice.
Conn::~Conn() { conn_->close(); }

rt::Result<LoginServerPacket> Conn::Handshake(const rt::Context& ctx) {
  // A session that is being ended must not wait out the handshake deadline; the
  // connection is of no use after that anyway.
  rt::ExchangeScope scope(ctx, *conn_, cfg_.Timeout);

  auto [type, payload] = MarshalRequest(cfg_.SessionID, cfg_.ClientIP, cfg_.Variant);
  std::vector<uint8_t> buf;
  // The preamble and the login frame share one buffer and go out in a single write; SkipConnect
  // sends the frame alone.
  if (!cfg_.SkipConnect) buf.assign(ConnectPreamble.begin(), ConnectPreamble.end());
  if (auto a = AppendFrame(buf, type, payload); !a) return rt::fail(rt::wrap(a.error(), "tunnel: build login request"));
  rt::logf(cfg_.Logf, "tunnel: sending {} bytes (CONNECT={}, type={}, variant={})", buf.size(), !cfg_.SkipConnect, type,
           VariantName(cfg_.Variant));
  if (auto w = WriteFrames(buf); !w) return rt::fail(rt::wrap(w.error(), "tunnel: send handshake"));

  // Frames of other types are parsed and skipped, but a frame that fails to parse ends the
  // handshake.
  for (int i = 0; i < MaxHandshakeFrames; i++) {
    auto f = ReadFrame();
    if (!f) return rt::fail(f.error());
    const uint32_t t = f->Header.Type;
    rt::logf(cfg_.Logf, "tunnel: recv frame type={} ({} bytes)", t, HeaderSize + f->Payload.size());
    // An error frame ends the handshake with the server's error.
    if (t == TypeError) return rt::fail(ServerErrorFromPayload(f->Payload));
    auto p = ParseTunnelPacket(f->Whole());
    if (!p) return rt::fail(rt::wrap(p.error(), "tunnel: parse type-{} reply", t));
    if (t == TypeLoginServer) return std::move(*p);
  }
  return rt::fail(rt::errorf("tunnel: no login-server (type {}) reply after {} packets", TypeLoginServer, MaxHandshakeFrames));
}

rt::Result<> Conn::SendHandshakeComplete() {
  // The completion frame carries an 8-byte all-zero payload.
  static constexpr uint8_t Zeros[8] = {};
  if (auto w = WriteFrame(TypeHandshakeDone, Zeros); !w) return w;
  rt::logf(cfg_.Logf, "tunnel: handshake-complete sent (type {})", TypeHandshakeDone);
  return {};
}

rt::Error Conn::KeepAliveLoop(const rt::Context& ctx, int mode, rt::Duration interval) {
  if (interval <= rt::Duration::zero()) interval = DefaultKeepAlive;
  // Mode 1 selects the long keep-alive type; any other value selects the ordinary one.
  const uint32_t type = mode == 1 ? TypeKeepAliveLong : TypeKeepAlive;
  // Runs until ctx ends or a write fails, and returns that outcome.
  return rt::every(ctx, interval, [&]() -> rt::Result<> {
    if (auto w = WriteFrame(type, {}); !w) return w;
    rt::logf(cfg_.Logf, "tunnel: keep-alive sent (type {})", type);
    return {};
  });
}

rt::Result<Frame> Conn::ReadFrame() { return tunnel::ReadFrame(br_, cfg_.Logf); }

rt::Result<> Conn::WriteFrame(uint32_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buf;
  buf.reserve(HeaderSize + payload.size());
  // Header and payload are built into one reserved buffer, so each frame goes out in a single
  // write.
  if (auto a = AppendFrame(buf, type, payload); !a) return a;
  return data_.WriteFrames(buf);
}

rt::Result<> Conn::WriteFrames(std::span<const uint8_t> frames) { return data_.WriteFrames(frames); }

void Conn::Close() { conn_->close(); }

rt::Result<> Conn::RunData(const rt::Context& ctx, device::Pump& pump) {
  return pump.Run(ctx, data_, [this](const device::FrameView& f) -> rt::Error {
    // An error frame ends the pump; a stray HTTP response and any other control frame are logged
    // and skipped.
    if (f.Type == TypeError) return ServerErrorFromPayload(f.Payload);
    if (f.Type == TypeStrayHTTP)
      rt::logf(cfg_.Logf, "tunnel: skipped a stray HTTP response");
    else
      rt::logf(cfg_.Logf, "tunnel: ignoring control frame type {} ({} bytes)", f.Type, HeaderSize + f.Payload.size());
    return {};
  });
}

rt::Result<std::unique_ptr<Conn>> Dial(const rt::Context& ctx, Config cfg) {
  // Both required fields are checked before any network work.
  if (cfg.Gateway.Host.empty()) return rt::fail(rt::Error("tunnel: Gateway is required"));
  if (cfg.SessionID.empty()) return rt::fail(rt::Error("tunnel: SessionID is required"));
  if (cfg.Timeout <= rt::Duration::zero()) cfg.Timeout = DefaultTimeout;
  // The TLS server name defaults to the gateway host.
  std::string server_name = cfg.ServerName.empty() ? cfg.Gateway.Host : cfg.ServerName;
  auto backend = ChooseBackend(cfg.TLSBackend, cfg.HelperPath);
  if (!backend) return rt::fail(backend.error());
  rt::logf(cfg.Logf, "tunnel: TLS backend {}", *backend);
  DialParams p;
  p.Gateway = cfg.Gateway;
  p.ServerName = server_name;
  p.Insecure = cfg.Insecure;
  p.Timeout = cfg.Timeout;
  p.Backend = std::string(*backend);
  p.HelperPath = cfg.HelperPath;
  auto s = DialTLS(ctx, p);
  if (!s) return rt::fail(s.error());
  rt::logf(cfg.Logf, "tunnel: TLS established with {}", cfg.Gateway.HostPort());
  // The Conn constructor applies the timeout default again, so a Conn built directly also gets it.
  return std::make_unique<Conn>(std::move(cfg), std::move(*s));
}

}  // namespace vone::tunnel
