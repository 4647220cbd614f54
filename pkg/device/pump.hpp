#pragma once
// The packet pump every family runs on: moves IP packets between the packet device and the
// current link to the gateway. One pump lives for the whole session; its device reader runs
// throughout, and Run is called once per link (a reconnect is a new run). While a link
// runs, the reader sends each batch it reads straight into it as one write; between links,
// packets wait in a bounded queue. When the queue is full, packets from a kernel device are
// dropped (the device would drop them too); from a device whose producer holds back (the
// userspace engine's channel) the reader stops reading instead, until a run starts or the
// pump closes.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/device/batch.hpp"
#include "pkg/device/counters.hpp"
#include "pkg/device/link.hpp"
#include "pkg/device/packet_device.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"

namespace device {

// At most this many packets from the link go to the device in one write: enough for a few
// full runs of segments that a TUN device merges into one.
inline constexpr size_t MaxRxBatchPackets = 256;

struct PumpOptions {
  // Packets from the device longer than this are cut to it, as a read into a buffer of
  // that size would; 0 means 65535.
  size_t MaxPacket = 0;
  // Packets waiting between links; 0 means 256.
  size_t QueueCap = 0;
  // Counted into; one is made when none is given.
  std::shared_ptr<device::Counters> Counters{};
  rt::Logf Logf{};
  // The thread name of the device reader, for ps and debuggers.
  const char* ThreadName = "tw-pump-dev";
};

// What the session makes of a frame that is not a packet; it runs on the run's own task. An
// error ends the run with it (the gateway said goodbye, or said something fatal).
using ControlFunc = std::function<rt::Error(const FrameView& f)>;

// The receive-silence rule of a run: a gateway that sends nothing for `Limit` (0: no limit)
// ends the run. With `WhileSending`, silence counts only while something was
// sent after the last thing heard (a datagram carrier, whose idle peer owes nothing).
struct Silence {
  rt::Duration Limit{};
  bool WhileSending = false;
};

// The payload of the error of a run that the silence rule ended (rt::as<Silent>); its text
// is "no answer from the gateway for Ns".
struct Silent {
  rt::Duration For{};
};

class Pump {
 public:
  // Starts the device reader. The device must outlive the pump.
  Pump(const rt::Context& ctx, PacketDevice& dev, PumpOptions opts);
  // Ends the reader for good. A reader still blocked in a device that did not hear the
  // pump's context at this point is woken by closing the device, because its task has to
  // be joined.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Moves packets both ways over one link until it fails, `on_control` ends it, the
  // silence rule ends it (an error carrying Silent) or a context ends. A run ended by ctx or by the pump's own context
  // did not fail. The link is closed before Run returns, and no write into it is still
  // running then.
  rt::Result<> Run(const rt::Context& ctx, Link& link, const ControlFunc& on_control, Silence silence = {});

  const std::shared_ptr<device::Counters>& Counters() const { return counters_; }
  // The longest packet the pump sends whole; longer ones are cut to it.
  size_t MaxPacket() const { return max_packet_; }

  // Stops the device reader, waiting up to 100 ms for it.
  void Close();

 private:
  // The transmit side of the current run, which the device reader writes through.
  struct RunState {
    Link* Carrier;
    std::function<void()> Cancel;
    rt::Error TxErr;
    // The first packet sent since the gateway last said anything: what an answer is owed to.
    rt::TimePoint Unanswered{};
  };

  void ReadLoop();
  // A batch from the device: into the current link, or into the queue when none runs.
  void Transmit(std::vector<Packet>& batch);
  // Writes to the current run's link, at most one batch's worth per write, without tx_mu_
  // (a blocked write must never stand between a cancel and the link's Close). On failure
  // the packet that failed is lost, as a single write's would be, the rest go back to the
  // front of the queue, and the run is ended. Called with lk holding tx_mu_ and the writer's
  // turn taken; returns with both.
  void WriteToLink(std::unique_lock<std::mutex>& lk, RunState& rs, std::vector<Packet>& pkts);
  // Queues without waiting, or drops: a slow or absent link costs packets, never a stalled
  // device. tx_mu_ held.
  void Enqueue(Packet p, bool hold_back);
  // For a device that holds back: waits while no link runs and the queue is full, then
  // returns how many packets the next read may take; 0 once the pump is closing.
  size_t ReadRoom();
  // Waits for the silence rule of a run to end it; on the run's timer task.
  void WatchSilence(const rt::Context& run_ctx, Silence silence, RunState& rs, rt::Error& why);

  PacketDevice& dev_;
  rt::Logf logf_;
  std::pair<rt::Context, std::function<void()>> own_;  // the pump's context and its cancel
  size_t max_packet_;
  size_t queue_cap_;
  std::shared_ptr<device::Counters> counters_;

  std::mutex tx_mu_;
  std::condition_variable tx_cv_;  // a run started or ended, a writer finished, closing
  std::deque<Packet> queue_;  // oldest first
  RunState* run_ = nullptr;   // the current run while its link takes packets
  bool writing_ = false;      // a writer's turn is taken; packets leave in the order read

  std::mutex reader_mu_;
  std::condition_variable reader_cv_;
  bool reader_done_ = false;
  std::jthread reader_;
};

}  // namespace device
