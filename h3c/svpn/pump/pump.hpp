#pragma once
// The packet pump: moves IP packets between the packet device and the current tunnel. One
// pump lives for the whole session; its device reader runs throughout, and Run is called
// once per tunnel connection. While a tunnel runs, the reader sends each batch it reads
// straight into it as one write; between tunnels, packets wait in a bounded queue. When
// the queue is full, packets from a kernel device are dropped (the device would drop them
// too); from a device whose producer holds back (the userspace engine's channel) the
// reader stops reading instead, until a run starts or the pump closes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "h3c/svpn/frame/frame.hpp"
#include "pkg/device/batch.hpp"
#include "pkg/device/packet_device.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"

namespace h3c::svpn::pump {

using Packet = device::Packet;

// What the pump needs of a tunnel.
using Tunnel = frame::ReadWriter;

struct Stats {
  uint64_t TxPackets = 0;  // frames sent to the gateway
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;  // packets written to the device
  uint64_t RxBytes = 0;
  Stats& operator+=(const Stats& o) {
    TxPackets += o.TxPackets;
    TxBytes += o.TxBytes;
    RxPackets += o.RxPackets;
    RxBytes += o.RxBytes;
    return *this;
  }
  friend bool operator==(const Stats&, const Stats&) = default;
};

// The failure `err` of a run that moved `moved` first (the message stays err's).
rt::Error FailedRun(const rt::Error& err, const Stats& moved);
// What a run (or a session of runs) moved, whether it failed or not.
Stats Moved(const rt::Result<Stats>& r);

// The counters of every run so far, readable at any time from any thread (the window shows
// them once a second); the pump adds to them as it moves packets.
struct LiveCounters {
  std::atomic<uint64_t> TxPackets{0};
  std::atomic<uint64_t> TxBytes{0};
  std::atomic<uint64_t> RxPackets{0};
  std::atomic<uint64_t> RxBytes{0};
  Stats Snapshot() const {
    return {TxPackets.load(std::memory_order_relaxed), TxBytes.load(std::memory_order_relaxed),
            RxPackets.load(std::memory_order_relaxed), RxBytes.load(std::memory_order_relaxed)};
  }
};

// Called in the receiving task for frames that are neither packets nor the close frame.
using ControlFunc = std::function<void(const frame::Header& h, std::span<const uint8_t> payload)>;

inline constexpr int DefaultReadBuffer = 65535;
inline constexpr int DefaultQueue = 256;
using device::MaxBatchBytes;
using device::MaxBatchPackets;
// At most this many packets from the tunnel go to the device in one write: enough for a
// few full runs of segments that a TUN device merges into one.
inline constexpr size_t MaxRxBatchPackets = 256;

class Pump {
 public:
  // Starts the device reader. read_buf <= 0 means 65535 bytes (longer packets are cut to
  // it), queue_cap <= 0 means 256. The device must outlive the pump.
  static std::unique_ptr<Pump> New(const rt::Context& ctx, device::PacketDevice& dev, int read_buf, int queue_cap,
                                   ControlFunc on_control, rt::Logf logf);
  Pump(const rt::Context& ctx, device::PacketDevice& dev, int read_buf, int queue_cap, ControlFunc on_control, rt::Logf logf);
  // Ends the reader for good. A reader still blocked in a device that did not hear the
  // pump's context at this point is woken by closing the device, because its task has to
  // be joined.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Moves packets both ways over one tunnel until it fails or a context ends, and returns
  // what the run moved. A run that ended because ctx or the pump's own context ended did
  // not fail; the error of one that did carries what it moved (Moved).
  rt::Result<Stats> Run(const rt::Context& ctx, Tunnel& t);

  // Also counts into `live` from now on; set before the first run.
  void SetLive(std::shared_ptr<LiveCounters> live) { live_ = std::move(live); }

  // Stops the device reader, waiting up to 100 ms for it.
  void Close();

 private:
  // The transmit side of the current run, which the device reader writes through.
  struct RunState {
    ::h3c::svpn::pump::Tunnel* Tunnel;
    std::function<void()> Cancel;
    std::mutex StatsMu;  // shared with the run's receive loop
    ::h3c::svpn::pump::Stats Stats;
    rt::Error TxErr;
  };

  void ReadLoop();
  // A batch from the device: into the current tunnel, or into the queue when none runs.
  void Transmit(std::vector<Packet>& batch);
  // Writes to the current run's tunnel, at most one batch's worth per write. On failure the
  // packet that failed is lost, as a single write's would be, the rest go back to the front
  // of the queue, and the run is ended. tx_mu_ held.
  bool WriteToTunnel(std::span<Packet> pkts);
  // Queues without waiting, or drops: a slow or absent tunnel costs packets, never a
  // stalled device. Never drops for a device that holds back (the reader keeps within the
  // queue's room then, give or take a run that ended mid-batch). tx_mu_ held.
  void Enqueue(Packet p, bool hold_back);
  // For a device that holds back: waits while no tunnel runs and the queue is full, then
  // returns how many packets the next read may take; 0 once the pump is closing.
  size_t ReadRoom();

  device::PacketDevice& dev_;
  rt::Logf logf_;
  ControlFunc on_control_;
  // The pump's own context and its cancel function.
  std::pair<rt::Context, std::function<void()>> own_;
  size_t buf_size_;
  size_t queue_cap_;
  std::shared_ptr<LiveCounters> live_;

  // Held while packets go to the tunnel, so that they leave in the order they were read.
  std::mutex tx_mu_;
  std::condition_variable tx_cv_;  // a run started, or the pump is closing
  std::deque<Packet> queue_;  // oldest first
  RunState* run_ = nullptr;   // the current run while its tunnel takes packets

  std::mutex reader_mu_;
  std::condition_variable reader_cv_;
  bool reader_done_ = false;
  std::jthread reader_;
};

}  // namespace h3c::svpn::pump
