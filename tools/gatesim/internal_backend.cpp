// The rootless remote network: the tunnel's packets end in an in-process TCP/IP stack that
// carries the intranet's web site and name server.
//
// All clients share one interface whose address is the gateway's; the interface's output
// hands each packet to the tunnel of its destination address. (The stack cannot hold two
// listeners on the same address and port even on different interfaces, and one shared
// interface also keeps TCP connections alive when a client reconnects with the same
// address, as a real gateway does.)

#include <atomic>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/intranet.hpp"
#include "tools/gatesim/lwip.hpp"

namespace tools::gatesim {

namespace {

// One stack per process: started once, never stopped (the stack has no way to stop its thread).
rt::Result<> StartStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    ready.get_future().wait();
  });
  return {};
}

struct CoreLock {
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

ip4_addr_t Lwip4(rt::IP a) {
  ip4_addr_t out;
  out.addr = lwip_htonl(a.as4_uint());
  return out;
}

class InternalBackend;

class InternalLink : public Link {
 public:
  InternalLink(InternalBackend* b, rt::IP ip, uint64_t id) : b_(b), ip_(ip), id_(id) {}
  ~InternalLink() override;
  void Send(std::span<const uint8_t> packet) override;

 private:
  InternalBackend* b_;
  rt::IP ip_;
  uint64_t id_;
};

class InternalBackend : public Backend {
 public:
  explicit InternalBackend(const BackendConfig& cfg) : cfg_(cfg) {}
  ~InternalBackend() override { Stop(); }

  rt::Result<> Start() {
    if (auto r = StartStack(); !r) return r;
    CoreLock lk;
    ip4_addr_t ip = Lwip4(cfg_.Server), mask, gw;
    mask.addr = lwip_htonl(NetMask(cfg_.Net));
    gw.addr = 0;
    if (!netif_add(&nif_, &ip, &mask, &gw, this, &InternalBackend::InitNetif, ip_input))
      return rt::fail(rt::Error("internal: cannot add the network interface"));
    added_ = true;
    // Clients may hold addresses outside the tunnel network (a custom pool): the default
    // route makes the stack answer them through the same interface.
    netif_set_default(&nif_);
    netif_set_up(&nif_);
    netif_set_link_up(&nif_);
    auto web = WebServer::Start(cfg_.Server, 80, cfg_.Events);
    if (!web) return rt::fail(web.error());
    web_ = std::move(*web);
    auto dns = DnsServer::Start(cfg_.Server, 53, cfg_.Zone, cfg_.Events);
    if (!dns) return rt::fail(dns.error());
    dns_ = std::move(*dns);
    return {};
  }

  std::string Name() const override { return "internal"; }

  rt::Result<std::unique_ptr<Link>> Attach(rt::IP client, Deliver deliver) override {
    if (client == cfg_.Server) return rt::fail(rt::errorf("internal: {} is the gateway's own address", client.text()));
    CoreLock lk;
    if (!added_) return rt::fail(rt::Error("internal: stopped"));
    uint64_t id = ++next_id_;
    links_[client.as4_uint()] = Entry{id, std::move(deliver)};
    return std::unique_ptr<Link>(new InternalLink(this, client, id));
  }

  void Stop() override {
    CoreLock lk;
    web_.reset();
    dns_.reset();
    if (added_) {
      netif_set_down(&nif_);
      netif_remove(&nif_);
      added_ = false;
    }
    links_.clear();
  }

  // Called with the core lock held.
  void Detach(rt::IP ip, uint64_t id) {
    auto it = links_.find(ip.as4_uint());
    if (it != links_.end() && it->second.Id == id) links_.erase(it);
  }

  void Inject(rt::IP from, std::span<const uint8_t> packet) {
    auto dst = Ipv4PacketFrom(packet, from);
    // Only the gateway's own address is served; anything else would be forwarded by the
    // stack to other clients, which no gateway in this simulator does.
    if (!dst || *dst != cfg_.Server || packet.size() > 0xFFFF) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    CoreLock lk;
    if (!added_) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(packet.size()), PBUF_RAM);
    if (!p) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pbuf_take(p, packet.data(), u16_t(packet.size()));
    // Injecting in the caller's thread under the core lock avoids a thread hop per packet;
    // the stack frees the pbuf whatever it decides.
    ip_input(p, &nif_);
  }

 private:
  struct Entry {
    uint64_t Id;
    ::tools::gatesim::Deliver Deliver;
  };

  static err_t InitNetif(netif* n) {
    auto* self = static_cast<InternalBackend*>(n->state);
    n->name[0] = 'g';
    n->name[1] = 's';
    n->output = &InternalBackend::Output;
    // No IPv6 address is ever set, so nothing should leave as IPv6; if anything does, it is lost.
    n->output_ip6 = [](netif*, pbuf*, const ip6_addr_t*) -> err_t { return ERR_OK; };
    n->mtu = u16_t(self->cfg_.Mtu);
    n->flags = 0;
    return ERR_OK;
  }

  // Runs in whichever thread holds the core lock.
  static err_t Output(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<InternalBackend*>(n->state);
    if (p->tot_len < 20) return ERR_OK;
    std::span<const uint8_t> pkt;
    thread_local std::vector<uint8_t> scratch;
    if (p->len == p->tot_len) {
      pkt = std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len);
    } else {
      scratch.resize(p->tot_len);
      pbuf_copy_partial(p, scratch.data(), p->tot_len, 0);
      pkt = scratch;
    }
    rt::IP dst = IP4At(pkt.data() + 16);
    auto it = self->links_.find(dst.as4_uint());
    if (it == self->links_.end()) return ERR_OK;  // no tunnel for it (yet): lost, as on a wire
    it->second.Deliver(pkt);
    return ERR_OK;
  }

  BackendConfig cfg_;
  netif nif_{};
  bool added_ = false;
  uint64_t next_id_ = 0;
  std::unordered_map<uint32_t, Entry> links_;  // guarded by the core lock
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<DnsServer> dns_;
  std::atomic<uint64_t> dropped_{0};
};

InternalLink::~InternalLink() {
  CoreLock lk;
  b_->Detach(ip_, id_);
}

void InternalLink::Send(std::span<const uint8_t> packet) { b_->Inject(ip_, packet); }

}  // namespace

rt::Result<std::unique_ptr<Backend>> MakeInternalBackend(const BackendConfig& cfg) {
  static std::atomic<bool> made{false};
  if (made.exchange(true)) return rt::fail(rt::Error("internal: only one internal backend per process"));
  auto b = std::make_unique<InternalBackend>(cfg);
  if (auto r = b->Start(); !r) return rt::fail(r.error());
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace tools::gatesim
