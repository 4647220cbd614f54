#pragma once
// Glue between the process-wide lwIP stack and one engine. lwIP has a single core (one
// tcpip thread, one core lock, one pcb list, one port space), so an "engine" is one netif
// inside it; every pcb an engine makes is pinned to that netif. Everything lwIP-specific
// stays behind this header and lwip_stream.hpp so the rest of the package never includes
// lwIP headers.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "pkg/device/channel.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

struct netif;

namespace userspace {

// Starts lwIP's tcpip thread the first time it is called; thread-safe, idempotent. The
// thread lives as long as the process (lwIP cannot be torn down).
void EnsureStack();

// Holds lwIP's core lock for a scope. Every raw-API and netif call needs it.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Waits until every message queued on the tcpip thread before this call has run.
void DrainTcpip();

// Connection and datagram pcbs alive in the whole process (every engine), for leak checks.
struct StackCounts {
  size_t Tcp = 0;  // active, TIME_WAIT and bound-only
  size_t Udp = 0;
  size_t Netifs = 0;
};
StackCounts CurrentStackCounts();

// What the inbound pump does with one packet from the tunnel.
enum class Inbound {
  IPv4,        // for our address: handed to the stack
  NotOurs,     // a valid version but not addressed to us (IPv6 always: we have no IPv6 address)
  BadVersion,  // neither 4 nor 6 in the high nibble
};
// The stack forwards between netifs and answers for any of its addresses on any netif;
// nothing but our own address may reach it, or one engine's tunnel would reach another's.
Inbound ClassifyInbound(std::span<const uint8_t> pkt, const rt::IP& own);

// Something that holds a pcb of a netif and must let go of it when the netif goes away.
// Called with the core lock held.
class PcbOwner {
 public:
  virtual ~PcbOwner() = default;
  virtual void NetifGone() = 0;
};

// One engine's interface in the stack: the link's outbound queue, the injection path and
// the registry of pcbs that still belong to someone.
class Netif {
 public:
  static constexpr size_t OutboundQueue = 512;

  // Fails with the stack's reason when the interface cannot be added.
  static rt::Result<std::unique_ptr<Netif>> Create(const rt::IP& ip, int prefix_len, int mtu);
  ~Netif();
  Netif(const Netif&) = delete;
  Netif& operator=(const Netif&) = delete;

  const rt::IP& Ip() const { return ip_; }

  // Inbound: hands a batch of packets from the tunnel to the stack under one acquisition of
  // the core lock, dropping what is not ours (see classifyInbound). Packets longer than any
  // IP packet are cut to 65535 bytes first.
  void Inject(std::span<const device::Packet> pkts);

  // Outbound: once a sink is set, packets go straight into the channel while it has room
  // and nothing is queued before them; the rest waits for the outbound pump. This spares a
  // thread hop per packet in the common case.
  void SetSink(std::shared_ptr<device::Channel> ch);
  // The pump's side: waits for queued packets; an empty result means stopOutbound() was called.
  std::vector<device::Packet> TakeOutbound();
  // Wakes takeOutbound for good.
  void StopOutbound();

  // Removes the interface: aborts every pcb pinned to it, drains the tcpip queue and
  // removes it from the stack. Idempotent. Injection must have stopped.
  void Shutdown();

  // Under the core lock: the lwIP netif, or nullptr once shut down.
  struct netif* Lwip();
  void Add(PcbOwner* o);     // core lock held
  void Remove(PcbOwner* o);  // core lock held

  // Called by the link's output function (core lock held); drops when the queue is full,
  // like a NIC whose ring is full.
  void PushOutbound(device::Packet pkt);
  // Packets dropped because the outbound queue was full.
  uint64_t OutboundDrops() const;

 private:
  Netif() = default;

  rt::IP ip_;
  int mtu_ = 1500;
  std::unique_ptr<struct netif> nif_;
  bool added_ = false;   // core lock
  bool removed_ = false;  // core lock
  std::unordered_set<PcbOwner*> owners_;  // core lock

  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  std::vector<device::Packet> outq_;
  std::shared_ptr<device::Channel> sink_;
  bool flushing_ = false;  // the pump holds packets taken from outq_ and not yet written
  bool qstop_ = false;
  uint64_t drops_ = 0;
};

}  // namespace userspace
