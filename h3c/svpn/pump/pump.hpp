#pragma once
// The packet pump: moves IP packets between the packet device and the current tunnel. One
// pump lives for the whole session; its device reader runs throughout, and Run is called
// once per tunnel connection. Packets read while no tunnel runs wait in a bounded queue.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "h3c/svpn/frame/frame.hpp"
#include "pkg/rt/chan.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"

namespace device {
class Channel;
}

namespace h3c::svpn::pump {

using Packet = std::vector<uint8_t>;

// The packet device: a TUN interface or the in-memory packet channel.
class Device {
 public:
  virtual ~Device() = default;
  // One packet per call, cut to the buffer.
  virtual rt::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One packet per call.
  virtual rt::Result<size_t> Write(std::span<const uint8_t> pkt) = 0;
  // Wakes a blocked Read; idempotent.
  virtual rt::Error Close() = 0;

  // Whole-packet forms; devices that hold packets as buffers override them to skip a copy.
  virtual rt::Result<Packet> ReadOwned(std::span<uint8_t> scratch);
  virtual rt::Result<size_t> WriteOwned(Packet pkt);

  // Devices that can hand over each packet as it arrives, in the arriving thread, take
  // `fn` and return true; the pump then needs no reader task and no thread hop per packet.
  // `fn` never waits. An empty fn ends the hand-over and returns once no call is in
  // progress. This form cannot and returns false.
  virtual bool DeliverTo(std::function<void(Packet)> fn);
};

// The tunnel side of the packet channel as a Device. The channel must outlive it.
class ChannelDevice : public Device {
 public:
  explicit ChannelDevice(device::Channel& ch) : ch_(ch) {}
  rt::Result<size_t> Read(std::span<uint8_t> buf) override;
  rt::Result<size_t> Write(std::span<const uint8_t> pkt) override;
  rt::Error Close() override;
  rt::Result<Packet> ReadOwned(std::span<uint8_t> scratch) override;
  rt::Result<size_t> WriteOwned(Packet pkt) override;
  bool DeliverTo(std::function<void(Packet)> fn) override;

 private:
  device::Channel& ch_;
};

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

// Called in the receiving task for frames that are neither packets nor the close frame.
using ControlFunc = std::function<void(const frame::Header& h, std::span<const uint8_t> payload)>;

inline constexpr int DefaultReadBuffer = 65535;
inline constexpr int DefaultQueue = 256;
// At most this much queued traffic goes to the tunnel in one write.
inline constexpr size_t MaxBatchPackets = 64;
inline constexpr size_t MaxBatchBytes = 64 * 1024;

class Pump {
 public:
  // Starts the device reader. readBuf <= 0 means 65535 bytes, queueCap <= 0 means 256.
  // The device must outlive the pump.
  static std::unique_ptr<Pump> New(const rt::Context& ctx, Device& dev, int readBuf, int queueCap, ControlFunc onControl,
                                   rt::Logf logf);
  Pump(const rt::Context& ctx, Device& dev, int readBuf, int queueCap, ControlFunc onControl, rt::Logf logf);
  // Ends the reader for good. A reader still blocked in the device at this point is woken by
  // closing the device, because its task has to be joined.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Moves packets both ways over one tunnel until it fails or a context ends. The error is
  // none when the run ended because ctx or the pump's own context ended.
  std::pair<Stats, rt::Error> Run(const rt::Context& ctx, Tunnel& t);

  // Stops the device reader, waiting up to 100 ms for it.
  void Close();

 private:
  void readLoop(size_t bufSize);
  // What the reader does with each packet: queue it without waiting, or drop it.
  void queuePacket(Packet p);

  Device& dev_;
  rt::Logf logf_;
  ControlFunc onControl_;
  // The pump's own context and its cancel function.
  std::pair<rt::Context, std::function<void()>> own_;
  rt::Chan<Packet> packets_;
  // Packets a failed tunnel write left unsent, for the next run; only the transmit task of
  // the current run touches it.
  std::vector<Packet> carry_;
  size_t bufSize_;
  bool delivered_ = false;  // the device hands packets over itself; no reader task
  std::mutex rmu_;
  std::condition_variable rcv_;
  bool readerDone_ = false;
  std::jthread reader_;
};

}  // namespace h3c::svpn::pump
