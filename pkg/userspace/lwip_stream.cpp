#include "pkg/userspace/lwip_stream.hpp"

// lwipopts.h declares the core-lock functions without C linkage of its own.
extern "C" {
#include <lwip/ip_addr.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>
}


#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "pkg/rt/net.hpp"

namespace userspace {

namespace {

const rt::Error ErrEngineClosed("engine closed");

// The receive window is given back as soon as the reader has caught up (a 64 KiB window
// bounds throughput, so none of it is held back then), and in steps of this size while
// data is still queued, since each step takes the core lock the inbound pump needs for
// every packet.
constexpr size_t RecvedBatch = 16 * 1024;


std::string pcbAddr(const ip_addr_t& a, u16_t port) {
  char buf[IP4ADDR_STRLEN_MAX];
  ip4addr_ntoa_r(ip_2_ip4(&a), buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

int64_t ticks(std::optional<rt::TimePoint> t) { return t ? t->time_since_epoch().count() : 0; }

// lwIP keeps a connection we closed first in TIME_WAIT for two minutes, and with
// malloc-backed pools nothing ever reclaims it early. At thousands of connections a second
// that would pin memory and use up the 16,383 local ports the whole process shares, so past
// this many the oldest are dropped (as a kernel does when its TIME_WAIT table is full).
constexpr size_t TimeWaitCap = 4096;

// Core lock held.
void capTimeWait() {
  size_t n = 0;
  for (auto* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) n++;
  while (n-- > TimeWaitCap) {
    // New entries go to the head of the list, so the oldest is the last.
    struct tcp_pcb* last = tcp_tw_pcbs;
    while (last->next) last = last->next;
    tcp_abort(last);
  }
}

}  // namespace

struct TcpConn final : PcbOwner {
  // Guarded by the core lock. nif is valid while pcb is set.
  Netif* nif = nullptr;
  struct tcp_pcb* pcb = nullptr;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<struct pbuf*> rq;  // received, not yet read; front is consumed from `off`
  size_t off = 0;
  size_t consumed = 0;  // read by the application, window not yet given back
  bool connected = false, eof = false, closed = false;
  rt::Error err;
  uint64_t sentGen = 0;

  std::atomic<int64_t> rdl{0}, wdl{0};
  std::string local, remote;

  ~TcpConn() override {
    for (auto* p : rq) pbuf_free(p);
  }

  // Core lock held. Unhooks the callbacks so the stack never calls back into this object.
  void detach() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (nif) nif->remove(this);
  }

  // Core lock held.
  void abort() {
    if (!pcb) return;
    detach();
    tcp_abort(pcb);
    pcb = nullptr;
    nif = nullptr;
  }

  void fail(rt::Error e) {
    {
      std::lock_guard lk(mu);
      if (!err) err = std::move(e);
    }
    cv.notify_all();
  }

  void netifGone() override {
    abort();
    fail(ErrEngineClosed);
  }

  void wake() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }

  static err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    auto* c = static_cast<TcpConn*>(arg);
    if (err != ERR_OK) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    // A short segment usually ends what the peer had to say; acknowledging it at once keeps
    // a peer that runs Nagle from waiting for our delayed ACK before its next small write.
    // (Decided before p is queued: a reader may free it right after.)
    if (p && p->tot_len < tcp_mss(pcb)) tcp_ack_now(pcb);
    {
      std::lock_guard lk(c->mu);
      if (p)
        c->rq.push_back(p);
      else
        c->eof = true;
    }
    c->cv.notify_all();
    return ERR_OK;
  }

  static err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
    auto* c = static_cast<TcpConn*>(arg);
    {
      std::lock_guard lk(c->mu);
      c->sentGen++;
    }
    c->cv.notify_all();
    return ERR_OK;
  }

  static err_t onConnected(void* arg, struct tcp_pcb*, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    {
      std::lock_guard lk(c->mu);
      c->connected = true;
    }
    c->cv.notify_all();
    return ERR_OK;
  }

  // The pcb is already freed by the stack when this runs.
  static void onErr(void* arg, err_t e) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) return;
    if (c->nif) c->nif->remove(c);
    c->pcb = nullptr;
    c->nif = nullptr;
    bool was;
    {
      std::lock_guard lk(c->mu);
      was = c->connected;
    }
    switch (e) {
      case ERR_RST:
        c->fail(rt::Error(was ? "connection reset by peer" : "connection refused"));
        break;
      case ERR_ABRT:
        // Before the handshake completed this is the end of the SYN retries.
        c->fail(rt::Error(was ? "connection aborted" : "connection timed out"));
        break;
      case ERR_CLSD:
        c->fail(rt::Error("connection closed"));
        break;
      default:
        c->fail(rt::errorf("stack error {}", static_cast<int>(e)));
    }
  }
};

LwipStream::LwipStream(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
LwipStream::~LwipStream() { close(); }

rt::Result<size_t> LwipStream::read(rt::Bytes buf) {
  if (buf.empty()) return size_t{0};
  auto& c = *c_;
  std::vector<struct pbuf*> done;
  size_t n = 0, give = 0;
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.closed) return rt::fail(rt::ErrClosed);
      if (!c.rq.empty()) break;
      if (c.err) return rt::fail(c.err);
      if (c.eof) return rt::fail(rt::ErrEOF);
      int64_t dl = c.rdl;
      if (dl == 0) {
        c.cv.wait(lk);
      } else {
        rt::TimePoint t{rt::Duration(dl)};
        if (rt::Clock::now() >= t) return rt::fail(rt::ErrTimeout);
        c.cv.wait_until(lk, t);
      }
    }
    while (n < buf.size() && !c.rq.empty()) {
      struct pbuf* p = c.rq.front();
      size_t k = std::min<size_t>(buf.size() - n, p->tot_len - c.off);
      pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(k), static_cast<u16_t>(c.off));
      n += k;
      c.off += k;
      if (c.off == p->tot_len) {
        done.push_back(p);
        c.rq.pop_front();
        c.off = 0;
      }
    }
    c.consumed += n;
    if (c.consumed >= RecvedBatch || c.rq.empty()) {
      give = c.consumed;
      c.consumed = 0;
    }
  }
  for (auto* p : done) pbuf_free(p);
  if (give) {
    CoreLock lock;
    if (c.pcb) {
      while (give) {
        auto k = static_cast<u16_t>(std::min<size_t>(give, 0xFFFF));
        tcp_recved(c.pcb, k);
        give -= k;
      }
    }
  }
  return n;
}

rt::Result<size_t> LwipStream::write(rt::CBytes buf) {
  auto& c = *c_;
  size_t done = 0;
  while (done < buf.size()) {
    uint64_t gen;
    {
      CoreLock lock;
      {
        std::lock_guard lk(c.mu);
        if (c.closed) return rt::fail(rt::ErrClosed);
        if (c.err) return rt::fail(c.err);
        gen = c.sentGen;
      }
      if (!c.pcb) return rt::fail(rt::ErrClosed);
      size_t room = std::min<size_t>(tcp_sndbuf(c.pcb), buf.size() - done);
      while (room > 0) {
        err_t e = tcp_write(c.pcb, buf.data() + done, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
        if (e == ERR_OK) {
          done += room;
          break;
        }
        if (e != ERR_MEM) return rt::fail(rt::errorf("write: stack error {}", static_cast<int>(e)));
        // The segment queue is full; a smaller piece may still fit.
        room = room > tcp_mss(c.pcb) ? room / 2 : 0;
        if (room == 0 && tcp_sndqueuelen(c.pcb) == 0) return rt::fail(rt::Error("write: stack out of memory"));
      }
      tcp_output(c.pcb);
    }
    if (done == buf.size()) break;
    std::unique_lock lk(c.mu);
    for (;;) {
      if (c.closed) return rt::fail(rt::ErrClosed);
      if (c.err) return rt::fail(c.err);
      if (c.sentGen != gen) break;
      int64_t dl = c.wdl;
      if (dl == 0) {
        c.cv.wait(lk);
      } else {
        rt::TimePoint t{rt::Duration(dl)};
        if (rt::Clock::now() >= t) return rt::fail(rt::ErrTimeout);
        c.cv.wait_until(lk, t);
      }
    }
  }
  return done;
}

void LwipStream::close() {
  auto& c = *c_;
  std::deque<struct pbuf*> drop;
  size_t unread = 0;
  {
    std::lock_guard lk(c.mu);
    if (c.closed) return;
    c.closed = true;
    drop.swap(c.rq);
    for (auto* p : drop) unread += p->tot_len;
    unread -= c.off;
    unread += c.consumed;
    c.off = c.consumed = 0;
  }
  c.cv.notify_all();
  {
    CoreLock lock;
    if (c.pcb) {
      c.detach();
      // Data we drop unread would make the stack answer the close with a reset; the peer
      // gets an orderly end instead.
      while (unread) {
        auto k = static_cast<u16_t>(std::min<size_t>(unread, 0xFFFF));
        tcp_recved(c.pcb, k);
        unread -= k;
      }
      if (tcp_close(c.pcb) != ERR_OK) tcp_abort(c.pcb);
      c.pcb = nullptr;
      c.nif = nullptr;
    }
  }
  for (auto* p : drop) pbuf_free(p);
}

void LwipStream::set_read_deadline(std::optional<rt::TimePoint> t) {
  c_->rdl = ticks(t);
  c_->wake();
}

void LwipStream::set_write_deadline(std::optional<rt::TimePoint> t) {
  c_->wdl = ticks(t);
  c_->wake();
}

std::string LwipStream::local_address() const { return c_->local; }
std::string LwipStream::remote_address() const { return c_->remote; }

rt::Result<std::unique_ptr<LwipStream>> dialTCP(Netif& nif, const rt::Context& ctx, const rt::IP& ip, uint16_t port) {
  const std::string target = rt::join_host_port(ip.text(), port);
  auto failed = [&](const rt::Error& e) { return rt::fail(rt::wrap(e, "dial tcp {}", target)); };
  if (ctx.done()) return failed(ctx.err());
  auto c = std::make_shared<TcpConn>();
  c->remote = target;
  {
    CoreLock lock;
    struct netif* n = nif.lwip();
    if (!n) return failed(ErrEngineClosed);
    capTimeWait();
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return failed(rt::Error("stack out of memory"));
    tcp_bind_netif(pcb, n);
    tcp_nagle_disable(pcb);
    tcp_arg(pcb, c.get());
    tcp_recv(pcb, TcpConn::onRecv);
    tcp_sent(pcb, TcpConn::onSent);
    tcp_err(pcb, TcpConn::onErr);
    ip_addr_t dst;
    auto b = ip.as4();
    IP_ADDR4(&dst, b[0], b[1], b[2], b[3]);
    err_t e = tcp_connect(pcb, &dst, port, TcpConn::onConnected);
    if (e != ERR_OK) {
      tcp_arg(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
      // ERR_BUF: the stack's ephemeral ports (shared by every engine) are used up.
      return failed(e == ERR_BUF ? rt::Error("no free local port") : rt::errorf("stack error {}", static_cast<int>(e)));
    }
    c->pcb = pcb;
    c->nif = &nif;
    nif.add(c.get());
    c->local = pcbAddr(pcb->local_ip, pcb->local_port);
  }
  rt::Error why;
  {
    auto reg = ctx.on_cancel([c] { c->wake(); });
    std::unique_lock lk(c->mu);
    c->cv.wait(lk, [&] { return c->connected || c->err || ctx.done(); });
    if (c->connected) {
      lk.unlock();
      return std::make_unique<LwipStream>(std::move(c));
    }
    why = c->err;
  }
  if (!why) why = ctx.err();
  {
    CoreLock lock;
    c->abort();
  }
  return failed(why);
}

namespace {

struct UdpExchange final : PcbOwner {
  Netif* nif = nullptr;           // core lock
  struct udp_pcb* pcb = nullptr;  // core lock
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<uint8_t>> reply;
  rt::Error err;
  size_t maxLen = 1500;

  void release() {  // core lock held
    if (!pcb) return;
    udp_recv(pcb, nullptr, nullptr);
    udp_remove(pcb);
    pcb = nullptr;
    if (nif) nif->remove(this);
    nif = nullptr;
  }
  void netifGone() override {
    release();
    {
      std::lock_guard lk(mu);
      err = ErrEngineClosed;
    }
    cv.notify_all();
  }
  static void onRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
    auto* x = static_cast<UdpExchange*>(arg);
    {
      std::lock_guard lk(x->mu);
      if (!x->reply) {
        std::vector<uint8_t> v(std::min<size_t>(p->tot_len, x->maxLen));
        pbuf_copy_partial(p, v.data(), static_cast<u16_t>(v.size()), 0);
        x->reply = std::move(v);
      }
    }
    pbuf_free(p);
    x->cv.notify_all();
  }
};

}  // namespace

rt::Result<std::vector<uint8_t>> exchangeUDP(Netif& nif, const rt::Context& ctx, const rt::IP& ip, uint16_t port,
                                             std::span<const uint8_t> msg, rt::TimePoint deadline, size_t maxLen) {
  if (ctx.done()) return rt::fail(ctx.err());
  if (msg.size() > 0xFFFF - 28) return rt::fail(rt::Error("message too long"));
  auto x = std::make_shared<UdpExchange>();
  x->maxLen = maxLen;
  {
    CoreLock lock;
    struct netif* n = nif.lwip();
    if (!n) return rt::fail(ErrEngineClosed);
    struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return rt::fail(rt::Error("stack out of memory"));
    udp_bind_netif(pcb, n);
    ip_addr_t dst;
    auto b = ip.as4();
    IP_ADDR4(&dst, b[0], b[1], b[2], b[3]);
    // Connected: only datagrams from the server are taken as its answer.
    err_t e = udp_connect(pcb, &dst, port);
    if (e != ERR_OK) {
      udp_remove(pcb);
      return rt::fail(e == ERR_USE ? rt::Error("no free local port") : rt::errorf("stack error {}", static_cast<int>(e)));
    }
    udp_recv(pcb, UdpExchange::onRecv, x.get());
    x->pcb = pcb;
    x->nif = &nif;
    nif.add(x.get());
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(msg.size()), PBUF_RAM);
    if (!p) {
      x->release();
      return rt::fail(rt::Error("stack out of memory"));
    }
    pbuf_take(p, msg.data(), static_cast<u16_t>(msg.size()));
    e = udp_send(pcb, p);
    pbuf_free(p);
    if (e != ERR_OK) {
      x->release();
      return rt::fail(rt::errorf("send: stack error {}", static_cast<int>(e)));
    }
  }
  rt::Result<std::vector<uint8_t>> out = rt::fail(rt::ErrTimeout);
  {
    auto reg = ctx.on_cancel([x] {
      { std::lock_guard lk(x->mu); }
      x->cv.notify_all();
    });
    std::unique_lock lk(x->mu);
    x->cv.wait_until(lk, deadline, [&] { return x->reply || x->err || ctx.done(); });
    if (x->reply)
      out = std::move(*x->reply);
    else if (x->err)
      out = rt::fail(x->err);
    else if (ctx.done())
      out = rt::fail(ctx.err());
  }
  CoreLock lock;
  x->release();
  return out;
}

}  // namespace userspace
