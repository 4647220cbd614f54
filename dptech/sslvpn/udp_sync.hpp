#pragma once
// The synchronisation exchange that opens the UDP path: one datagram carrying the session
// cookie goes to the gateway, and its 4-byte acknowledgement must come back within 2 s.
// No retry.
#include <string_view>

#include "pkg/rt/context.hpp"
#include "pkg/rt/udp.hpp"

namespace dptech::sslvpn {

constexpr rt::Duration SyncAckWait = std::chrono::seconds(2);

// Ending ctx closes the socket (the tunnel start fails with it anyway).
rt::Error PerformUDPSync(const rt::Context& ctx, rt::UdpSocket& sock, const rt::UdpAddress& gateway,
                         std::string_view cookie);

}  // namespace dptech::sslvpn
