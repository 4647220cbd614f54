#pragma once
// A layer-3 kernel TUN interface as a packet device of plain IP packets. Underneath, the
// device trades large TCP segments with the kernel (see offload.hpp); callers only ever see
// wire packets. The gateway families differ only in a few defaults and texts, which they
// hand in as a Family.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/device/packet_device.hpp"
#include "pkg/rt/error.hpp"

namespace tun {

struct Family {
  // Used for an empty name; a "%d" in it is replaced by the kernel with the lowest free number.
  std::string_view DefaultName;
  // Used for an MTU of 0; 0 or less keeps the kernel's own.
  int DefaultMTU = 0;
  // A creation failure reads as this text with the quoted name in place of "{}", then
  // ": <cause>"; empty: the cause alone ("open /dev/net/tun: ...", "TUNSETIFF: ...").
  std::string_view CreateError;
  // An over-long name is cut to the kernel's limit instead of being refused.
  bool CutLongName = false;
};

class Device final : public device::PacketDevice {
 public:
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Batched forms. Reads fail with rt::ErrClosed after Close. Consecutive segments of one
  // TCP connection in a batch reach the kernel as one write. A write the kernel refuses
  // because its queue is full drops what it carried, as a full NIC ring would; it still
  // counts as taken.
  rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out, size_t max) override;
  rt::Result<size_t> WritePackets(std::span<device::Packet> pkts) override;
  rt::Result<size_t> WritePacketViews(std::span<const device::PacketView> pkts) override;
  // Never waits: the packets queued now, up to max; 0 when there are none.
  rt::Result<size_t> TryReadPackets(std::vector<device::Packet>& out, size_t max);
  // Polls readable when a read would find a packet, for a caller that waits on the device
  // together with other things (reads still go through the calls above); valid until Close.
  int ReadableFd() const;

  // One packet per call, cut to the buffer (the rest of a longer packet is lost). An empty
  // buffer returns 0 at once. Blocks until a packet arrives or the device is closed.
  rt::Result<size_t> Read(std::span<uint8_t> buf);
  // One packet per call; an empty packet writes nothing and returns 0, and so does a packet
  // the kernel refuses for a full queue.
  rt::Result<size_t> Write(std::span<const uint8_t> pkt);

  // The kernel's name of the interface, or "" when it cannot be told (after Close).
  std::string Name() const;
  // The interface's MTU as the kernel has it. Asked through a socket of the calling
  // thread's network namespace, which must be the device's.
  rt::Result<int> MTU() const;
  // Removes the interface and wakes a blocked read. Idempotent.
  rt::Error Close() override;

  // How often the kernel handed over a large segment, and how often a run of segments went
  // to it as one write.
  struct OffloadCounts {
    uint64_t LargeReads = 0;
    uint64_t MergedWrites = 0;
  };
  OffloadCounts Offloads() const;

 private:
  friend rt::Result<std::unique_ptr<Device>> Open(const Family&, const std::string&, int);
  struct Fds;
  explicit Device(std::unique_ptr<Fds> fds);
  // Reads one packet into buf without waiting; nullopt when none is queued.
  rt::Result<std::optional<size_t>> ReadNow(std::span<uint8_t> buf);
  // Waits until a packet may be read; ctx's error when it ends first.
  rt::Error WaitReadable(const rt::Context& ctx);
  // ReadPackets, and TryReadPackets when ctx is null.
  rt::Result<size_t> Take(const rt::Context* ctx, std::vector<device::Packet>& out, size_t max);
  // Writes the first packet of `pkts`, or the run of segments it starts, and returns how
  // many packets that was. The shared I/O lock is held.
  rt::Result<size_t> WriteRun(std::span<const device::PacketView> pkts);

  std::unique_ptr<Fds> fds_;
};

// Creates the interface: an empty name means the family's default name, an MTU of 0 its
// default MTU (a negative one keeps the kernel's).
rt::Result<std::unique_ptr<Device>> Open(const Family& family, const std::string& name, int mtu);

}  // namespace tun
