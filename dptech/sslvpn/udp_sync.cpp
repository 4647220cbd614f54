/*
 * Sends one sync datagram built from the cookie to the gateway. It then waits once, under a read
 * deadline, for a reply that must match SyncAck exactly. A failure while ctx is cancelled is
 * reported as ctx's own error instead of the socket's.
 */
#include "dptech/sslvpn/udp_sync.hpp"

#include <array>

#include "dptech/sslvpn/datagram.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

rt::Error PerformUDPSync(const rt::Context& ctx, rt::UdpSocket& sock, const rt::UdpAddress& gateway,
                         std::string_view cookie) {
  auto sync = SyncDatagram(cookie);
  LogPrintf("[+] Sending UDP Sync packet to port {}...\n", gateway.port());
  // While stop lives, cancelling ctx closes sock, which makes a blocked write or read below fail;
  // the ctx.done() checks then report the cancellation rather than the socket error.
  auto stop = ctx.on_cancel([&sock] { sock.close(); });
  if (auto r = sock.write_to(sync, gateway); !r) return rt::wrap(ctx.done() ? ctx.err() : r.error(), "failed to send UDP sync");

  std::array<uint8_t, 1024> buf{};
  sock.set_read_deadline(rt::Clock::now() + SyncAckWait);
  auto n = sock.read(buf);
  // The deadline is cleared again so that later reads on this socket are not cut off by it.
  sock.set_read_deadline(std::nullopt);
  if (!n) return rt::wrap(ctx.done() ? ctx.err() : n.error(), "failed to receive UDP sync ack");
  // Any reply whose bytes differ from SyncAck is rejected, whether it is longer, shorter or
  // different.
  std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
  if (got != SyncAck) return rt::errorf("unexpected UDP sync response: {}", rt::quote(got));
  LogPrintf("[+] Received UDP sync ACK 'RECV' from server!\n");
  return {};
}

}  // namespace dptech::sslvpn
