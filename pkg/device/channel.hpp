#pragma once
// The in-memory stand-in for a TUN device in userspace mode: the tunnel client reads and
// writes packets on one side, the userspace engine on the other.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "pkg/rt/error.hpp"

namespace device {

using Packet = std::vector<uint8_t>;

class Channel {
 public:
  static constexpr size_t DefaultCapacity = 256;
  explicit Channel(size_t outbound_cap = DefaultCapacity, size_t inbound_cap = DefaultCapacity);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Tunnel side: Read takes the next packet the engine sent; Write hands a packet to the engine.
  rt::Result<size_t> Read(std::span<uint8_t> buf);
  rt::Result<size_t> Write(std::span<const uint8_t> pkt);

  // Engine side.
  rt::Result<size_t> ReadPacket(std::span<uint8_t> buf);
  rt::Result<size_t> WritePacket(std::span<const uint8_t> pkt);

  // Whole-packet forms that move the buffer instead of copying it again.
  rt::Result<Packet> ReadOwned();           // tunnel side
  rt::Result<> WriteOwned(Packet pkt);      // tunnel side
  rt::Result<Packet> ReadPacketOwned();     // engine side
  rt::Result<> WritePacketOwned(Packet pkt);  // engine side
  // Engine side, never waits: true when queued (pkt is moved from), false when the queue is
  // full (pkt is left as it was); ErrEOF once closed. Lets a producer that must not block
  // skip a hand-off thread while there is room.
  rt::Result<bool> TryWritePacketOwned(Packet& pkt);

  // Engine side: while a handler is set, packets the tunnel writes are handed to it in the
  // writer's thread instead of being queued for ReadPacket, which saves a thread hop per
  // packet. Packets already queued are handed over first, in order. Calls are serialized
  // and in arrival order. Setting an empty handler returns to queueing and, on return, no
  // call is in progress any more. The handler must not call back into this channel's
  // tunnel side.
  using InboundHandler = std::function<void(std::span<const uint8_t>)>;
  void SetInboundHandler(InboundHandler fn);

  // Tunnel side, the same for the other direction: while a handler is set, packets the
  // engine writes are handed to it in the engine's thread instead of being queued for Read,
  // which spares the tunnel a reader thread and a thread hop per packet. The handler takes
  // the packet and must never wait, so the engine's writes then never wait either. Packets
  // already queued are handed over first, in order. Calls are serialized and in arrival
  // order. Setting an empty handler returns to queueing and, on return, no call is in
  // progress any more. The handler must not call back into this channel's engine side.
  using OutboundHandler = std::function<void(Packet)>;
  void SetOutboundHandler(OutboundHandler fn);

  // Final; wakes every waiter with end-of-file. Idempotent.
  void Close();
  bool Closed() const;

 private:
  struct Queue {
    explicit Queue(size_t c) : cap(c) {}
    size_t cap;
    std::deque<Packet> q;
    std::condition_variable not_empty, not_full;
  };
  rt::Result<Packet> take(Queue& q);
  rt::Result<> put(Queue& q, Packet p);
  rt::Result<size_t> read_into(Queue& q, std::span<uint8_t> buf);
  // Hands p to the inbound handler when one is set; false when the packet must be queued.
  rt::Result<bool> deliver(std::span<const uint8_t> p);
  // Hands p to the outbound handler when one is set (p is moved from); false when the
  // packet must be queued.
  rt::Result<bool> deliverOut(Packet& p);

  // Taken before mu_ and held while the handler runs; never taken under mu_.
  std::mutex deliver_mu_;
  InboundHandler handler_;  // guarded by deliver_mu_
  // The same for the outbound handler.
  std::mutex out_deliver_mu_;
  OutboundHandler out_handler_;  // guarded by out_deliver_mu_
  mutable std::mutex mu_;
  Queue outbound_;
  Queue inbound_;
  bool closed_ = false;
};

}  // namespace device
