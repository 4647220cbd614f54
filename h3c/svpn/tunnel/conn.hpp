#pragma once
// The H3C data tunnel: a TLS connection opened with the NET_EXTEND handshake and then
// carrying SVPN frames.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "h3c/svpn/tunnel/params.hpp"
#include "h3c/svpn/tunnel/tunnel.hpp"
#include "pkg/gateway/address.hpp"
#include "pkg/rt/buffered.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/tls.hpp"

namespace h3c::svpn::tunnel {

struct Config {
  gateway::Address Gateway;  // required; dialled at its first looked-up address
  std::string HostHeader;    // Host line of the handshake; defaults to Gateway's host:port
  std::string ServerName;    // TLS name; defaults to Gateway's host
  bool Insecure = false;   // skip certificate verification
  rt::Duration Timeout{};  // connect timeout and handshake deadline; 30 s when zero
  std::string SvpnGInfo;   // session cookie, required
  std::string MAC;         // sent in the full handshake form (may be empty)
  int Version = 0;         // 1: full handshake form; anything else: short form
  rt::Logf Logf;
  // Trust anchors in PEM instead of the system store (gateways with a private CA, tests).
  std::string RootCAs;
};

class Conn : public Tunnel {
 public:
  // Takes over an established stream (Dial does this; tests may pass any stream).
  Conn(Config cfg, std::unique_ptr<rt::Stream> conn);
  ~Conn() override;

  // Sends the NET_EXTEND request and reads the reply's header block.
  rt::Result<Params> Handshake(const rt::Context& ctx);

  // One frame, copied out of the receive buffer (the handshake's followers and tests).
  rt::Result<frame::Frame> ReadFrame();
  // Frames in place in the connection's receive buffer.
  rt::Error ReadFrames(std::vector<device::FrameView>& out, size_t max) override;
  rt::Result<> WriteFrame(uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) override;
  // The whole burst in one write: a TLS record and a system call per burst instead of per
  // packet (the engine's acknowledgements come in bursts). When that write fails none of
  // the burst is known to have gone, so the count is 0.
  rt::Result<> WritePackets(std::span<const device::Packet> pkts) override;
  rt::Result<> Ping() override;
  rt::Error KeepAliveLoop(const rt::Context& ctx, rt::Duration interval) override;
  void SetDeadline(std::optional<rt::TimePoint> t) override;
  void Close() override;

 private:
  Config cfg_;
  std::unique_ptr<rt::Stream> conn_;
  // The handshake reply is taken line by line; the frames that follow it in the same TLS
  // record must not be lost.
  rt::BufferedStream br_;
  frame::Codec codec_;
  device::StreamLink frames_;
  rt::Logf logf_;
};

// Opens TCP and TLS to cfg.Gateway. Failures: "tunnel: Gateway is required",
// "tunnel: SvpnGInfo is required", "tunnel: dial %s: %w", "tunnel: TLS handshake: %w".
rt::Result<std::unique_ptr<Conn>> Dial(const rt::Context& ctx, Config cfg);

// The NET_EXTEND request: version 1 the full form, any other the short form.
std::string BuildHandshakeRequest(int version, std::string_view host, std::string_view cookie, std::string_view mac);

// Whether the reply's first line says "200 OK".
bool IsSuccess(std::string_view reply);

}  // namespace h3c::svpn::tunnel
