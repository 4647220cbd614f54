#pragma once
// The data phase: IP packets between a packet device and the tunnel's data frames. The
// device side reads packets in batches and sends each batch with one write; the tunnel side
// hands a run of frames that arrived together to the device as one batch.
#include <atomic>
#include <cstdint>

#include "pkg/device/batch.hpp"
#include "pkg/device/packet_device.hpp"
#include "pkg/rt/context.hpp"
#include "vone/tunnel/conn.hpp"

namespace vone::tunnel {

// Live traffic counters, read by the session's status while the pump runs.
struct Counters {
  std::atomic<uint64_t> TxPackets{0};  // packets sent to the gateway
  std::atomic<uint64_t> TxBytes{0};
  std::atomic<uint64_t> RxPackets{0};  // packets written to the device
  std::atomic<uint64_t> RxBytes{0};
};

inline constexpr int DefaultMTU = 1500;
// At most this much traffic goes to the tunnel in one write, and to the device in one batch.
using device::MaxBatchBytes;
using device::MaxBatchPackets;

// Moves packets both ways until ctx ends (its error), the gateway sends an error frame (a
// ServerError), or a read or write on either side fails (that error). Packets from the
// device are cut to `mtu` (1500 when not positive); empty ones are not sent, and empty data
// frames are skipped. On return the device and the connection are closed and no task of the
// pump is left. `counters` may be null.
rt::Error Pump(const rt::Context& ctx, Conn& conn, device::PacketDevice& dev, int mtu, Counters* counters = nullptr);

}  // namespace vone::tunnel
