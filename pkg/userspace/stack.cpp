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

namespace userspace {

namespace {

err_t Output4(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<Netif*>(n->state);
  device::Packet pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  self->PushOutbound(std::move(pkt));
  return ERR_OK;
}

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

CoreLock::CoreLock() { LOCK_TCPIP_CORE(); }
CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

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
  for (auto& pkt : pkts) {
    std::span<const uint8_t> bytes(pkt.data(), std::min(pkt.size(), max_packet));
    if (ClassifyInbound(bytes, ip_) != Inbound::IPv4) continue;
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

void Netif::SetSink(std::shared_ptr<device::Channel> ch) {
  std::lock_guard lk(qmu_);
  sink_ = std::move(ch);
}

void Netif::PushOutbound(device::Packet pkt) {
  {
    std::lock_guard lk(qmu_);
    if (qstop_) return;
    // Never overtake packets the pump still holds, or the stream would be reordered.
    if (sink_ && outq_.empty() && !flushing_) {
      auto sent = sink_->EngineSide().TryWritePackets(std::span<device::Packet>(&pkt, 1));
      if (!sent || *sent) return;  // written, or the channel is closed (dropped)
    }
    if (outq_.size() >= OutboundQueue) {
      drops_++;
      return;
    }
    outq_.push_back(std::move(pkt));
  }
  qcv_.notify_one();
}

std::vector<device::Packet> Netif::TakeOutbound() {
  std::unique_lock lk(qmu_);
  flushing_ = false;
  qcv_.wait(lk, [&] { return qstop_ || !outq_.empty(); });
  std::vector<device::Packet> out;
  if (!qstop_) {
    out.swap(outq_);
    flushing_ = true;
  }
  return out;
}

void Netif::StopOutbound() {
  {
    std::lock_guard lk(qmu_);
    qstop_ = true;
    outq_.clear();
    sink_.reset();
  }
  qcv_.notify_all();
}

uint64_t Netif::OutboundDrops() const {
  std::lock_guard lk(qmu_);
  return drops_;
}

void Netif::Shutdown() {
  {
    CoreLock lock;
    if (!added_ || removed_) return;
    removed_ = true;  // from here on no new pcb can be pinned to this netif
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
