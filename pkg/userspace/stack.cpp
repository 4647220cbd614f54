#include "pkg/userspace/stack.hpp"

// lwipopts.h declares the core-lock functions without C linkage of its own.
extern "C" {
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <cstring>
#include <future>
#include <mutex>

#include "pkg/tun/offload.hpp"

namespace userspace {

namespace {

// Every CoreLock scope of this thread, and the interfaces with output taken during it.
thread_local int t_scope_depth = 0;
thread_local int t_batch_depth = 0;  // OutputBatch scopes
thread_local std::vector<Netif*> t_dirty;

err_t Output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  return static_cast<Netif*>(n->state)->Output(p) ? ERR_OK : ERR_MEM;
}

// What the way out needs to know of a packet the stack sends.
struct OutboundKind {
  // A TCP segment that takes sequence space (data, SYN or FIN): the stack keeps it on its
  // pcb's unsent queue and sends it again when the link refuses it. A pure ACK is flagged
  // to go again too, but the fast timer clears that flag whether or not its retry went
  // out, so it is not counted on.
  bool Keeps = false;
  // Nothing but an acknowledgement (and a window): a later one of the same connection
  // says all it says.
  bool PureAck = false;
};

// Reads the IPv4 and TCP headers of p into h (60 bytes at most) and classifies it.
OutboundKind Classify(const struct pbuf* p, uint8_t (&h)[60]) {
  const u16_t got = pbuf_copy_partial(p, h, sizeof h, 0);
  if (got < 20 || (h[0] >> 4) != 4 || h[9] != IP_PROTO_TCP) return {};
  const size_t ihl = (h[0] & 0x0F) * 4u;
  if (got < ihl + 20) return {};
  const uint8_t* tcp = h + ihl;
  const uint8_t flags = tcp[13];
  if (flags & TCP_RST) return {};
  if (flags & (TCP_SYN | TCP_FIN)) return {.Keeps = true};
  const size_t headers = ihl + (tcp[12] >> 4) * 4u;
  if (p->tot_len > headers) return {.Keeps = true};
  return {.PureAck = flags == TCP_ACK && p->tot_len == headers};
}

uint32_t Be32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// How far back in the packets waiting for the channel a new pure ACK looks for an older
// one of its connection; bounded so that a long wait on a full channel costs no more per
// packet than a short one.
constexpr size_t AckLookBack = 64;

// The engine has no IPv6 address and no IPv6 route; nothing may leave as IPv6.
err_t Output6(struct netif*, struct pbuf*, const ip6_addr_t*) { return ERR_OK; }

// There is no link layer under the interface.
err_t Linkoutput(struct netif*, struct pbuf*) { return ERR_IF; }

}  // namespace

void EnsureStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* a) { static_cast<std::promise<void>*>(a)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

CoreLock::CoreLock() {
  LOCK_TCPIP_CORE();
  t_scope_depth++;
}

CoreLock::~CoreLock() {
  if (--t_scope_depth == 0 && t_batch_depth == 0) {
    // Flush may not add to the list (it sends nothing through the stack), but stay safe.
    for (size_t i = 0; i < t_dirty.size(); i++) t_dirty[i]->Flush();
    t_dirty.clear();
  }
  UNLOCK_TCPIP_CORE();
}

OutputBatch::OutputBatch() { t_batch_depth++; }

OutputBatch::~OutputBatch() {
  if (--t_batch_depth > 0 || t_dirty.empty()) return;
  CoreLock lock;  // its end flushes what waited
}

// What a posted resume holds: the interface, as long as it is in the stack, and the way to
// the engine's thread, as long as output runs. Shared, so that neither a resume still
// queued on the loop nor a room hook still running in the channel's reader can outlive
// what it points at.
struct Netif::Resumer {
  Netif* Self = nullptr;  // core lock; null once shut down
  std::atomic<bool> Queued{false};
  std::mutex Mu;
  Poster Post;                              // Mu; null once output stopped
  std::shared_ptr<device::Channel> Hooked;  // Mu; the channel whose room hook points here

  static void Request(const std::shared_ptr<Resumer>& r) {
    if (r->Queued.exchange(true)) return;
    std::lock_guard lk(r->Mu);
    if (r->Post && r->Post([r] { Run(r); })) return;
    r->Queued = false;
  }

  static void Run(const std::shared_ptr<Resumer>& r) {
    r->Queued = false;
    CoreLock lock;
    if (r->Self) r->Self->Resume();
  }
};

void DrainTcpip() {
  std::promise<void> done;
  if (tcpip_callback([](void* a) { static_cast<std::promise<void>*>(a)->set_value(); }, &done) == ERR_OK)
    done.get_future().wait();
}

StackCounts CurrentStackCounts() {
  EnsureStack();
  StackCounts n;
  CoreLock lock;
  for (struct tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs, tcp_bound_pcbs})
    for (auto* pcb = list; pcb; pcb = pcb->next) n.Tcp++;
  for (auto* pcb = udp_pcbs; pcb; pcb = pcb->next) n.Udp++;
  for (auto* nif = netif_list; nif; nif = nif->next) n.Netifs++;
  return n;
}

Inbound ClassifyInbound(std::span<const uint8_t> pkt, const rt::IP& own) {
  if (pkt.empty()) return Inbound::BadVersion;
  switch (pkt[0] >> 4) {
    case 4:
      if (pkt.size() >= 20 && own.is4() && std::memcmp(pkt.data() + 16, own.as4().data(), 4) == 0) return Inbound::IPv4;
      return Inbound::NotOurs;
    case 6:
      return Inbound::NotOurs;
    default:
      return Inbound::BadVersion;
  }
}

rt::Result<std::unique_ptr<Netif>> Netif::Create(const rt::IP& ip, int prefix_len, int mtu) {
  EnsureStack();
  std::unique_ptr<Netif> self(new Netif());
  self->ip_ = ip;
  self->mtu_ = mtu;
  self->nif_ = std::make_unique<struct netif>();
  self->resumer_ = std::make_shared<Resumer>();
  self->resumer_->Self = self.get();
  ip4_addr_t addr, mask, gw;
  addr.addr = lwip_htonl(ip.as4_uint());
  uint32_t m = prefix_len <= 0 ? 0 : prefix_len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix_len)) - 1);
  mask.addr = lwip_htonl(m);
  gw.addr = 0;
  auto init = [](struct netif* n) -> err_t {
    auto* s = static_cast<Netif*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'w';
    n->output = Output4;
    n->output_ip6 = Output6;
    n->linkoutput = Linkoutput;
    n->mtu = static_cast<u16_t>(s->mtu_);
    n->hwaddr_len = 0;
    n->flags = 0;
    return ERR_OK;
  };
  CoreLock lock;
  // netif_default stays NULL: an engine's traffic leaves only through pcbs pinned to its netif.
  if (!netif_add(self->nif_.get(), &addr, &mask, &gw, self.get(), init, tcpip_input))
    return rt::fail(rt::Error("the stack refused a new interface"));
  self->added_ = true;
  netif_set_up(self->nif_.get());
  netif_set_link_up(self->nif_.get());
  return self;
}

Netif::~Netif() { Shutdown(); }

struct netif* Netif::Lwip() { return added_ && !removed_ ? nif_.get() : nullptr; }
void Netif::Add(PcbOwner* o) { owners_.insert(o); }
void Netif::Remove(PcbOwner* o) { owners_.erase(o); }

void Netif::Inject(std::span<const device::Packet> pkts) {
  constexpr size_t max_packet = 65535;
  // Copied outside the core lock, so that the lock is held only for the stack's own work.
  std::vector<struct pbuf*> ready;
  ready.reserve(pkts.size());
  for (size_t i = 0; i < pkts.size();) {
    const auto& pkt = pkts[i];
    std::span<const uint8_t> bytes(pkt.data(), std::min(pkt.size(), max_packet));
    if (ClassifyInbound(bytes, ip_) != Inbound::IPv4) {
      i++;
      continue;
    }
    // Consecutive segments of one download enter as one large segment, as a kernel's
    // receive offload would pass them up: the stack's TCP then runs, calls back and
    // acknowledges once per run instead of once or twice per packet. A run shares its
    // addresses, so the first packet's check stands for all of it.
    const size_t n = tun::PlanCoalesced(pkts.subspan(i), coalesce_head_);
    if (n > 1) {
      const size_t total = size_t(coalesce_head_[sizeof(tun::VnetHeader) + 2]) << 8 |
                           coalesce_head_[sizeof(tun::VnetHeader) + 3];
      struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(total), PBUF_RAM);
      if (p) {
        tun::WriteCoalesced(pkts.subspan(i, n), coalesce_head_,
                            std::span(static_cast<uint8_t*>(p->payload), total));
        ready.push_back(p);
      }
      i += n;
      continue;
    }
    i++;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM);
    if (!p) continue;
    std::memcpy(p->payload, bytes.data(), bytes.size());
    ready.push_back(p);
  }
  if (ready.empty()) return;
  CoreLock lock;
  for (auto* p : ready) {
    if (Lwip())
      ip4_input(p, nif_.get());  // consumes p on every path
    else
      pbuf_free(p);
  }
}

void Netif::SetSink(std::shared_ptr<device::Channel> ch, Poster post) {
  {
    std::lock_guard lk(resumer_->Mu);
    if (stopped_) return;
    resumer_->Post = std::move(post);
    resumer_->Hooked = ch;
    ch->EngineSide().SetOnRoom([r = std::weak_ptr<Resumer>(resumer_)] {
      if (auto live = r.lock()) Resumer::Request(live);
    });
  }
  {
    CoreLock lock;
    sink_ = std::move(ch);
    room_ = 0;
  }
  // Whatever the stack held back before there was a way out goes now.
  RequestResume();
}

void Netif::StopOutbound() {
  stopped_ = true;
  std::shared_ptr<device::Channel> hooked;
  {
    std::lock_guard lk(resumer_->Mu);
    resumer_->Post = nullptr;
    hooked = std::move(resumer_->Hooked);
  }
  if (hooked) hooked->EngineSide().SetOnRoom(nullptr);
}

void Netif::RequestResume() { Resumer::Request(resumer_); }

bool Netif::HasRoom() {
  if (pending_.size() < room_) return true;
  room_ = sink_ ? sink_->EngineSide().WriteRoom() : 0;
  return pending_.size() < room_;
}

bool Netif::Output(const struct pbuf* p) {
  // Nothing leaves once output has stopped: the session is over, which is not a loss.
  if (stopped_) return true;
  uint8_t h[60];
  const OutboundKind kind = Classify(p, h);
  // One injected batch makes the stack acknowledge every second segment; only the last of
  // those acknowledgements tells the peer anything new.
  if (kind.PureAck && Supersede(p, h)) {
    superseded_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (kind.Keeps) {
    if (!HasRoom()) {
      held_.fetch_add(1, std::memory_order_relaxed);
      refused_ = true;
      // The flush asks the channel for a resume; a refusal with nothing else taken in this
      // scope needs it as much.
      if (t_scope_depth == 0)
        Flush();
      else
        MarkDirty();
      return false;
    }
  } else if (!HasRoom() && pending_.size() >= room_ + ControlOverflow) {
    drops_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  device::Packet pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  pending_.push_back(std::move(pkt));
  if (t_scope_depth == 0) {
    // lwIP's own thread (its timers) sends outside any scope of ours.
    Flush();
  } else {
    MarkDirty();
  }
  return true;
}

void Netif::MarkDirty() {
  if (dirty_) return;
  dirty_ = true;
  t_dirty.push_back(this);
}

bool Netif::Supersede(const struct pbuf* p, const uint8_t* h) {
  const size_t ihl = (h[0] & 0x0F) * 4u;
  const uint8_t* tcp = h + ihl;
  const size_t len = p->tot_len;
  const size_t stop = pending_.size() > AckLookBack ? pending_.size() - AckLookBack : 0;
  for (size_t i = pending_.size(); i-- > stop;) {
    device::Packet& q = pending_[i];
    // Same connection: addresses, then ports. A packet of another protocol or shorter
    // than our headers cannot be one of ours.
    if (q.size() < ihl + 20 || q[9] != IP_PROTO_TCP || (q[0] & 0x0F) != (h[0] & 0x0F) ||
        std::memcmp(q.data() + 12, h + 12, 8) != 0 || std::memcmp(q.data() + ihl, tcp, 4) != 0)
      continue;
    // The connection's latest packet on its way: only a pure ACK of the same shape and
    // sequence number, acknowledging less, is replaced. An equal acknowledgement with the
    // same window is a duplicate the peer counts to detect a loss, so it stays; with a
    // larger window it is the update a reader's progress sends right after the data's
    // acknowledgement, which a peer does not count as a duplicate either way.
    const uint8_t* old = q.data() + ihl;
    if (q.size() != len || old[13] != TCP_ACK || (old[12] >> 4) != (tcp[12] >> 4) || Be32(old + 4) != Be32(tcp + 4))
      return false;
    const auto acked = static_cast<int32_t>(Be32(tcp + 8) - Be32(old + 8));
    const auto window = [](const uint8_t* t) { return static_cast<unsigned>(t[14]) << 8 | t[15]; };
    if (acked < 0 || (acked == 0 && window(tcp) <= window(old))) return false;
    pbuf_copy_partial(p, q.data(), static_cast<u16_t>(len), 0);
    return true;
  }
  return false;
}

void Netif::Flush() {
  dirty_ = false;
  if (!pending_.empty() && sink_) {
    auto n = sink_->EngineSide().TryWritePackets(pending_);
    if (!n) {
      // The channel is closed: the session is over, and what the stack still says (its
      // timers, connections closing) has nowhere to go; that is not a loss on the way.
      pending_.clear();
      refused_ = false;
      return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  room_ = 0;
  if ((refused_ || !pending_.empty()) && sink_) {
    refused_ = false;
    // Room may have come back since the refusal; then the resume goes at once.
    if (!sink_->EngineSide().NotifyWhenRoom()) RequestResume();
  }
}

void Netif::Resume() {
  struct netif* n = Lwip();
  if (!n || stopped_) return;
  // What already waits goes first; it may fill the channel on its own.
  Flush();
  if (!pending_.empty()) return;
  const u8_t idx = netif_get_index(n);
  for (auto* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->netif_idx != idx) continue;
    if (!pcb->unsent && !(pcb->flags & TF_ACK_NOW)) continue;
    tcp_output(pcb);
    // Full again: the next resume carries on.
    if (refused_) break;
  }
}

void Netif::Shutdown() {
  {
    CoreLock lock;
    if (!added_ || removed_) return;
    removed_ = true;  // from here on no new pcb can be pinned to this netif
    resumer_->Self = nullptr;  // a resume still queued finds nothing to do
    auto owners = std::move(owners_);
    owners_.clear();
    for (auto* o : owners) o->NetifGone();

    // Connections their owners already closed linger in FIN_WAIT, LAST_ACK or TIME_WAIT; they
    // are pinned to this netif and must not outlive it (its index will be reused).
    const u8_t idx = netif_get_index(nif_.get());
    std::vector<struct tcp_pcb*> stale;
    for (struct tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs, tcp_bound_pcbs})
      for (auto* pcb = list; pcb; pcb = pcb->next)
        if (pcb->netif_idx == idx) stale.push_back(pcb);
    for (auto* pcb : stale) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
    }
    std::vector<struct udp_pcb*> ustale;
    for (auto* pcb = udp_pcbs; pcb; pcb = pcb->next)
      if (pcb->netif_idx == idx) ustale.push_back(pcb);
    for (auto* pcb : ustale) udp_remove(pcb);
  }
  // Loopback deliveries and callbacks queued for the tcpip thread may still name this netif.
  DrainTcpip();
  {
    CoreLock lock;
    // netif_remove aborts every pcb whose local address equals the netif's; another engine in
    // this process may use the same address, and ours are gone already.
    ip_addr_set_zero_ip4(&nif_->ip_addr);
    netif_remove(nif_.get());
  }
  StopOutbound();
}

}  // namespace userspace
