#pragma once
// The in-memory stand-in for a TUN device in userspace mode: the tunnel client reads and
// writes packets on one side, the userspace engine on the other. Each direction is a
// bounded queue; a writer that finds it full waits, so nothing is ever dropped here.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
    // As WritePackets; the copies go into buffers the reader gave back (see Recycle).
    rt::Result<size_t> WritePacketViews(std::span<const PacketView> pkts) override;
    // Never waits: takes the packets that fit now, in order, and returns how many; ErrEOF
    // once closed. For producers that must not block, such as the stack's output.
    rt::Result<size_t> TryWritePackets(std::span<Packet> pkts);
    // Never waits: takes up to max packets; ErrEOF once closed. A read that leaves the
    // queue empty arms the readable hook, so a reader on an event loop drains what is there
    // and is told when more comes, instead of a thread waiting per packet.
    rt::Result<size_t> TryReadPackets(std::vector<Packet>& out, size_t max);
    // Gives packets this side has read and is done with back to the channel, which copies
    // the writer's next packets into them, and empties `spent`. A steady stream then
    // allocates nothing, and no buffer is freed by a thread other than the one that
    // allocated it. A bounded number is kept; the rest is freed.
    void Recycle(std::vector<Packet>& spent);
    // The readable hook: runs on the writer's thread with no queue lock held, once per arming
    // (see TryReadPackets), when packets next arrive. nullptr removes it; after that returns,
    // no call of the old hook is still running.
    void SetOnReadable(std::function<void()> fn);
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
    std::vector<Packet> Spare;  // buffers the reader gave back; at most Cap / 2
    std::condition_variable NotFull;
    // A waiting reader sleeps on this word (see Channel::Sleep), not on a condition
    // variable: waking from one leaves the mutex marked contended, so that each wake-up of
    // the pump's reader cost one more system call on the way out. Changed under mu_
    // whenever a sleeping reader should look again.
    std::atomic<uint32_t> Arrivals{0};
    int Sleepers = 0;  // mu_
    bool RoomWanted = false;
    std::function<void()> OnRoom;
    bool ReadableArmed = false;
    // Held while the readable hook runs or changes; never together with mu_.
    std::mutex ReadableMu;
    std::function<void()> OnReadable;
    // A reader that waits registers with its context once, not per wait: the first context
    // to wait here keeps its registration for the channel's life.
    std::mutex WakeMu;
    std::optional<rt::Context> WakeCtx;
    rt::CancelRegistration Wake;  // last: unregistered before the rest goes
  };
  // mu_ held by lk, which it releases while asleep: waits for the next WakeReaders of q.
  void Sleep(Queue& q, std::unique_lock<std::mutex>& lk);
  // mu_ held: whether a reader sleeps; if so it is told to look again once WakeReaders runs.
  static bool MarkArrival(Queue& q);
  // mu_ not held: wakes one sleeping reader, or all of them.
  static void WakeReaders(Queue& q, bool all);
  // Whether a cancel of ctx already wakes q's readers; registers ctx when nobody has.
  bool WakesOnCancel(Queue& q, const rt::Context& ctx);
  rt::Result<size_t> Take(Queue& q, const rt::Context& ctx, std::vector<Packet>& out, size_t max);
  // mu_ held by lk, which it releases. Moves out up to max packets and runs what the taking
  // is owed: the room hook, wakes of readers and writers; `arm`: the readable hook's too.
  size_t TakeLocked(Queue& q, std::unique_lock<std::mutex>& lk, std::vector<Packet>& out, size_t max, bool arm);
  rt::Result<size_t> Put(Queue& q, std::span<Packet> pkts, bool wait);
  rt::Result<size_t> ReadInto(Queue& q, std::span<uint8_t> buf);
  rt::Result<size_t> PutCopy(Queue& q, std::span<const uint8_t> pkt);
  rt::Result<size_t> PutViews(Queue& q, std::span<const PacketView> pkts);

  mutable std::mutex mu_;
  Queue outbound_;  // engine -> tunnel
  Queue inbound_;   // tunnel -> engine
  bool closed_ = false;
  bool holds_back_ = false;
  Side tunnel_side_{*this, outbound_, inbound_};
  Side engine_side_{*this, inbound_, outbound_};
};

}  // namespace device
