#pragma once
// Glue between the process-wide lwIP stack and one engine. lwIP has a single core (one
// tcpip thread, one core lock, one pcb list, one port space), so an "engine" is one netif
// inside it; every pcb an engine makes is pinned to that netif. Everything lwIP-specific
// stays behind this header and lwip_stream.hpp so the rest of the package never includes
// lwIP headers.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "pkg/device/channel.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

struct netif;
struct pbuf;

namespace userspace {

// Starts lwIP's tcpip thread the first time it is called; thread-safe, idempotent. The
// thread lives as long as the process (lwIP cannot be torn down).
void EnsureStack();

// Holds lwIP's core lock for a scope. Every raw-API and netif call needs it. What the
// stack sends during the scope leaves as one batch when the scope ends.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// While one lives on this thread, what the stack sends in the thread's scopes of CoreLock
// waits and leaves as one batch when the outermost ends: a handler that runs the stack many
// times in a row (the tunnel's packets going in, then the reads they wake, each giving back
// receive window) sends one write to the channel, and acknowledgements of one connection
// still waiting by then are merged (see Netif). Nests.
class OutputBatch {
 public:
  OutputBatch();
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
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

// lwIP keeps a connection we closed first in TIME_WAIT for two minutes, and with
// malloc-backed pools nothing ever reclaims it early. At thousands of connections a second
// that would pin memory and use up the 16,383 local ports the whole process shares, so past
// this many the oldest are dropped (as a kernel does when its TIME_WAIT table is full),
// checked every 64th dial of the process.
constexpr size_t TimeWaitCap = 4096;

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

// One engine's interface in the stack: the way out to the link, the injection path and
// the registry of pcbs that still belong to someone.
//
// The way out: what the stack sends during one scope of CoreLock (one injected batch, one
// write or read of a connection) reaches the channel as one write. When the channel is
// full, TCP segments are refused and the stack keeps them (they stay unsent, a pure ACK is
// flagged to go again), and as soon as the channel has drained a resume runs on the
// engine's thread and sends what was held back: a burst costs a wait, never a
// retransmission timeout. What the stack would not send again (pure ACKs, resets,
// datagrams) waits in a bounded overflow instead.
class Netif {
 public:
  // Packets the stack does not keep for a retry that may wait on top of a full channel.
  // While the tunnel is away each of the ten thousand connections an engine is built to
  // hold may owe its peer an acknowledgement, so there is room for well over one each
  // (these packets are small: about 2 MiB when full).
  static constexpr size_t ControlOverflow = 16384;
  // Runs a function on the thread that owns the engine's work; false once it cannot.
  using Poster = std::function<bool(std::function<void()>)>;

  // Fails with the stack's reason when the interface cannot be added.
  static rt::Result<std::unique_ptr<Netif>> Create(const rt::IP& ip, int prefix_len, int mtu);
  ~Netif();
  Netif(const Netif&) = delete;
  Netif& operator=(const Netif&) = delete;

  const rt::IP& Ip() const { return ip_; }

  // Inbound: hands a batch of packets from the tunnel to the stack under one acquisition of
  // the core lock, dropping what is not ours (see ClassifyInbound), with runs of one
  // connection's segments merged into one. Packets longer than any IP packet are cut to
  // 65535 bytes first. One thread at a time.
  void Inject(std::span<const device::Packet> pkts);

  // Outbound: from now on the stack's packets go into `ch`; resumes run through `post`.
  // Until then the stack holds them back. Call once.
  void SetSink(std::shared_ptr<device::Channel> ch, Poster post);
  // Ends output for good: later packets are dropped and no resume is posted any more.
  // Any thread, also from a context's cancel callback; idempotent.
  void StopOutbound();

  // Removes the interface: aborts every pcb pinned to it, drains the tcpip queue and
  // removes it from the stack. Idempotent. Injection must have stopped.
  void Shutdown();

  // Under the core lock: the lwIP netif, or nullptr once shut down.
  struct netif* Lwip();
  void Add(PcbOwner* o);     // core lock held
  void Remove(PcbOwner* o);  // core lock held

  // The link's output (core lock held): false when the packet is refused and the stack
  // has to keep it (it is a TCP segment the stack sends again); true when it was taken, or
  // lost because output has stopped or the overflow is full.
  bool Output(const struct pbuf* p);
  // Core lock held: hands the packets taken so far to the channel, and asks for a resume
  // when something is left waiting. Runs when a scope of CoreLock ends.
  void Flush();

  // Packets lost on the way out while the session ran: the overflow was full. What the
  // stack emits after output stopped or the channel closed is not counted.
  uint64_t OutboundDrops() const { return drops_.load(std::memory_order_relaxed); }
  // Segments refused while the channel was full; the stack kept and sent them later.
  uint64_t OutboundHeld() const { return held_.load(std::memory_order_relaxed); }
  // Pure ACKs that never left because a later one of the same connection took their
  // place while both still waited for the channel.
  uint64_t OutboundSuperseded() const { return superseded_.load(std::memory_order_relaxed); }

 private:
  struct Resumer;
  Netif() = default;
  // Core lock held: whether one more segment fits in the channel after what is pending.
  bool HasRoom();
  // Core lock held: sends what the stack held back.
  void Resume();
  // Core lock held, inside a scope of CoreLock: lists the interface for the flush at the
  // end of the scope (or of the thread's OutputBatch).
  void MarkDirty();
  void RequestResume();
  // Core lock held: when the latest packet of p's connection still waiting for the channel
  // is a pure ACK that p's acknowledgement passes, p takes its place (true). h holds p's
  // headers.
  bool Supersede(const struct pbuf* p, const uint8_t* h);

  rt::IP ip_;
  std::vector<uint8_t> coalesce_head_;  // Inject's, reused between batches
  int mtu_ = 1500;
  std::unique_ptr<struct netif> nif_;
  bool added_ = false;   // core lock
  bool removed_ = false;  // core lock
  std::unordered_set<PcbOwner*> owners_;  // core lock

  // Core lock.
  std::shared_ptr<device::Channel> sink_;
  std::vector<device::Packet> pending_;  // taken, not yet in the channel; oldest first
  size_t room_ = 0;        // free places the channel had when last asked
  bool refused_ = false;   // a segment was refused since the last flush
  bool dirty_ = false;     // listed for the flush at the end of this CoreLock scope

  std::shared_ptr<Resumer> resumer_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> drops_{0}, held_{0}, superseded_{0};
};

}  // namespace userspace
