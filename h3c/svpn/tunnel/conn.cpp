/*
 * Opens and speaks the H3C data tunnel. Dial makes TCP and then TLS to the gateway, the Conn
 * constructor layers a line buffer and a frame link over the stream, and Handshake sends the
 * NET_EXTEND request and reads the reply's header block before any frames. Frame reads and writes
 * afterwards go through that same frame link over the buffer, so bytes read past the reply come
 * out as frames. Keep-alive pings, deadlines and closing act on the underlying stream.
 */
#include "h3c/svpn/tunnel/conn.hpp"

#include <algorithm>

#include "pkg/rt/exchange.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/rt/ticker.hpp"

namespace h3c::svpn::tunnel {

namespace {

// Only the handshake reply is read through this buffer; frames have a reader of their own.
constexpr size_t ReaderSize = 4096;
// The header block of the handshake reply may hold up to 64 KiB.
constexpr size_t MaxReply = 65536;
// Used for the TCP connect and both handshakes whenever Config leaves Timeout zero or negative.
constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);

// Called by both Dial and the Conn constructor, so a Conn built directly from a stream also gets
// the Host header, server name and timeout defaults.
void ApplyDefaults(Config& cfg) {
  if (cfg.HostHeader.empty()) cfg.HostHeader = cfg.Gateway.HostPort();
  if (cfg.ServerName.empty()) cfg.ServerName = cfg.Gateway.Host;
  if (cfg.Timeout <= rt::Duration::zero()) cfg.Timeout = DefaultTimeout;
}

}  // namespace

// ---- requests and replies ----

std::string BuildHandshakeRequest(int version, std::string_view host, std::string_view cookie, std::string_view mac) {
  std::string r = "NET_EXTEND / HTTP/1.1\r\n";
  if (version == 1) {
    r += fmt::format("Host: {}\r\n", host);
    r += "User-Agent: SSLVPN-Client/7.0\r\n";
    r += fmt::format("Cookie: svpnginfo={}\r\n", cookie);
    r += fmt::format("MAC-Address: {}\r\n", mac);
  } else {
    // The short form carries the cookie alone: no Host header, and no space after the colon.
    r += fmt::format("Cookie:{}\r\n", cookie);
  }
  // The empty line ends the request's header block.
  r += "\r\n";
  return r;
}

namespace {
// Everything before the first CR or LF; the whole reply when it has neither.
std::string_view FirstLine(std::string_view reply) { return reply.substr(0, reply.find_first_of("\r\n")); }
}  // namespace

// Any "200 OK" on the status line counts, whatever protocol text precedes it.
bool IsSuccess(std::string_view reply) { return FirstLine(reply).find("200 OK") != std::string_view::npos; }

// ---- connection ----

Conn::Conn(Config cfg, std::unique_ptr<rt::Stream> conn)
    : cfg_(std::move(cfg)), conn_(std::move(conn)), br_(*conn_, ReaderSize), frames_(codec_, br_), logf_(cfg_.Logf) {
  ApplyDefaults(cfg_);
}

// The stream is closed when the Conn is destroyed, so dropping a tunnel ends its connection.
Conn::~Conn() { conn_->close(); }

rt::Result<Params> Conn::Handshake(const rt::Context& ctx) {
  // A cancelled session must not wait out the handshake deadline; the connection is of no
  // use afterwards anyway.
  rt::ExchangeScope scope(ctx, *conn_, cfg_.Timeout);
  // Errors seen after the context ended are reported as the context's error, so a cancel reads as
  // a cancel rather than as a broken read.
  auto failed = [&](const rt::Error& e, std::string_view what) {
    return rt::fail(rt::wrap(ctx.done() ? ctx.err() : e, "tunnel: {}", what));
  };

  std::string req = BuildHandshakeRequest(cfg_.Version, cfg_.HostHeader, cfg_.SvpnGInfo, cfg_.MAC);
  if (auto w = frames_.WriteFrames({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w)
    return failed(w.error(), "send handshake");
  rt::logf(logf_, "tunnel: sent NET_EXTEND ({} bytes)", req.size());

  std::string reply;
  for (;;) {
    // A terminating empty line still fits when the block is nearly full.
    size_t limit = std::max<size_t>(MaxReply - std::min(reply.size(), MaxReply), 2);
    auto line = br_.read_line(limit);
    if (!line && rt::is(line.error(), rt::ErrLineTooLong)) return rt::fail(rt::Error("tunnel: handshake response too large"));
    if (!line) return failed(line.error(), "read handshake response");
    reply += *line;
    // Lines keep their endings, so the blank line that ends the block is either CRLF or a bare LF.
    if (*line == "\r\n" || *line == "\n") break;
    // The blank line is checked first, so a block of 65535 bytes plus its closing CRLF is still
    // accepted.
    if (reply.size() > MaxReply) return rt::fail(rt::Error("tunnel: handshake response too large"));
  }
  if (!IsSuccess(reply)) return rt::fail(rt::errorf("tunnel: handshake not 200 OK: {}", rt::quote(FirstLine(reply))));
  // true: the reply must give a complete IPv4 or IPv6 address set, or the handshake fails.
  auto p = ParseParams(reply, true);
  if (!p) return rt::fail(p.error());
  rt::logf(logf_, "tunnel: params ip={}/{} gw={} keepalive={}", AddrText(p->IP), p->PrefixLen, AddrText(p->Gateway),
           rt::duration_text(p->KeepAlive));
  return p;
}

rt::Result<frame::Frame> Conn::ReadFrame() {
  // One view vector per thread, reused across calls; the payload is copied into the returned Frame
  // because the view points into the connection's receive buffer.
  thread_local std::vector<device::FrameView> one;
  if (auto err = frames_.ReadFrames(one, 1)) return rt::fail(err);
  const auto& f = one[0];
  return frame::Frame{{static_cast<uint8_t>(f.Type), static_cast<uint8_t>(f.Subtype), static_cast<uint16_t>(f.Payload.size())},
                      {f.Payload.begin(), f.Payload.end()}};
}

rt::Error Conn::ReadFrames(std::vector<device::FrameView>& out, size_t max) { return frames_.ReadFrames(out, max); }

rt::Result<> Conn::WriteFrame(uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  // A per-thread scratch buffer: the header and payload are built into it and handed to the link
  // in one call.
  thread_local std::vector<uint8_t> buf;
  buf.clear();
  if (auto a = frame::AppendFrame(buf, type, subtype, payload); !a) return a;
  return frames_.WriteFrames(buf);
}

rt::Result<> Conn::WritePackets(std::span<const device::Packet> pkts) { return frames_.WritePackets(pkts); }

rt::Result<> Conn::Ping() { return WriteFrame(frame::TypeKeepAlive, frame::SubtypeKeepAlive, {}); }

rt::Error Conn::KeepAliveLoop(const rt::Context& ctx, rt::Duration interval) {
  // A zero or negative interval sends no pings and returns at once without error.
  if (interval <= rt::Duration::zero()) return {};
  return rt::every(ctx, interval, [&]() -> rt::Result<> {
    // A failed ping ends the loop with this error; the session's run discards it.
    if (auto r = Ping(); !r) return rt::fail(rt::wrap(r.error(), "tunnel: keep-alive"));
    rt::logf(logf_, "tunnel: keep-alive sent");
    return {};
  });
}

// nullopt clears the deadline; the session's deadline thread pushes it forward once each
// keep-alive period.
void Conn::SetDeadline(std::optional<rt::TimePoint> t) { conn_->set_deadline(t); }

void Conn::Close() { conn_->close(); }

rt::Result<std::unique_ptr<Conn>> Dial(const rt::Context& ctx, Config cfg) {
  // Both are checked before any network I/O.
  if (cfg.Gateway.Host.empty()) return rt::fail(rt::Error("tunnel: Gateway is required"));
  if (cfg.SvpnGInfo.empty()) return rt::fail(rt::Error("tunnel: SvpnGInfo is required"));
  ApplyDefaults(cfg);
  auto tcp = rt::dial_tcp(ctx, cfg.Gateway.DialAddress(), cfg.Timeout);
  if (!tcp) return rt::fail(rt::wrap(tcp.error(), "tunnel: dial {}", cfg.Gateway.HostPort()));
  rt::TlsOptions opts;
  opts.server_name = cfg.ServerName;
  opts.insecure = cfg.Insecure;
  opts.ca_pem = cfg.RootCAs;
  // A gateway that accepts TCP and then stalls must not hold the dial forever.
  opts.handshake_timeout = cfg.Timeout;
  auto tls = rt::TlsStream::client(ctx, std::move(*tcp), opts);
  if (!tls) return rt::fail(rt::wrap(tls.error(), "tunnel: TLS handshake"));
  // The Conn is returned before any NET_EXTEND exchange; the caller runs Handshake next.
  return std::make_unique<Conn>(std::move(cfg), std::move(*tls));
}

}  // namespace h3c::svpn::tunnel
