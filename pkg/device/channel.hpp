#pragma once
// The in-memory stand-in for a TUN device in userspace mode: the tunnel client reads and
// writes packets on one side, the userspace engine on the other. Each direction is a
// bounded queue; a writer that finds it full waits, so nothing is ever dropped here.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "pkg/device/packet_device.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"

namespace device {

class Channel {
  struct Queue;

 public:
  static constexpr size_t DefaultCapacity = 256;
  explicit Channel(size_t outbound_cap = DefaultCapacity, size_t inbound_cap = DefaultCapacity);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One side of the channel as a packet device: it reads the queue the other side writes.
  // Reads fail with rt::ErrEOF once the channel is closed; closing a side closes the channel.
  class Side final : public PacketDevice {
   public:
    rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<Packet>& out, size_t max) override;
    // Waits while the queue is full; rt::ErrEOF once closed (the packets before were taken).
    rt::Result<size_t> WritePackets(std::span<Packet> pkts) override;
    // Never waits: takes the packets that fit now, in order, and returns how many; ErrEOF
    // once closed. For producers that must not block, such as the stack's output.
    rt::Result<size_t> TryWritePackets(std::span<Packet> pkts);
    rt::Error Close() override;

    // For a producer that holds packets back instead of waiting (the engine's TCP keeps
    // what the link refuses): free places in the queue this side writes, 0 once closed.
    size_t WriteRoom() const;
    // Asks for the room hook to run once the queue this side writes has drained to half its
    // capacity; false (nothing asked) when it is there already. Resuming at half rather than
    // at the first free place lets the producer send a burst, not one packet per wake-up.
    bool NotifyWhenRoom();
    // The room hook: runs on the reading side's thread with no lock held, once per
    // NotifyWhenRoom that returned true; nullptr removes it.
    void SetOnRoom(std::function<void()> fn);
    // Whether whatever writes into this side holds packets back while it is full (set on
    // the channel by whoever wires it to such a producer), so that a reader with nowhere to
    // put packets should stop reading rather than drop them.
    bool HoldsBack() const override;

   private:
    friend class Channel;
    Side(Channel& ch, Queue& in, Queue& out) : ch_(ch), in_(in), out_(out) {}
    Channel& ch_;
    Queue& in_;
    Queue& out_;
  };

  Side& TunnelSide() { return tunnel_side_; }
  Side& EngineSide() { return engine_side_; }

  // The one-packet forms. Tunnel side: Read takes the next packet the engine sent, Write
  // hands a copy of a packet to the engine.
  rt::Result<size_t> Read(std::span<uint8_t> buf);
  rt::Result<size_t> Write(std::span<const uint8_t> pkt);
  // Engine side.
  rt::Result<size_t> ReadPacket(std::span<uint8_t> buf);
  rt::Result<size_t> WritePacket(std::span<const uint8_t> pkt);

  // Final; wakes every waiter with end-of-file. Idempotent.
  void Close();
  bool Closed() const;

  // Marks the channel's producers as holding packets back when it is full (see HoldsBack).
  void SetHoldsBack(bool on);

 private:
  struct Queue {
    explicit Queue(size_t c) : Cap(c) {}
    size_t Cap;
    std::deque<Packet> Q;
    std::condition_variable NotEmpty, NotFull;
    bool RoomWanted = false;
    std::function<void()> OnRoom;
  };
  rt::Result<size_t> Take(Queue& q, const rt::Context& ctx, std::vector<Packet>& out, size_t max);
  rt::Result<size_t> Put(Queue& q, std::span<Packet> pkts, bool wait);
  rt::Result<size_t> ReadInto(Queue& q, std::span<uint8_t> buf);
  rt::Result<size_t> PutCopy(Queue& q, std::span<const uint8_t> pkt);

  mutable std::mutex mu_;
  Queue outbound_;  // engine -> tunnel
  Queue inbound_;   // tunnel -> engine
  bool closed_ = false;
  bool holds_back_ = false;
  Side tunnel_side_{*this, outbound_, inbound_};
  Side engine_side_{*this, inbound_, outbound_};
};

}  // namespace device
