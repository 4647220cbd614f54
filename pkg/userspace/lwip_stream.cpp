#include "pkg/userspace/lwip_stream.hpp"

// lwipopts.h declares the core-lock functions without C linkage of its own.
extern "C" {
#include <lwip/ip_addr.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>
}


#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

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


std::string PcbAddr(const ip_addr_t& a, u16_t port) {
  char buf[IP4ADDR_STRLEN_MAX];
  ip4addr_ntoa_r(ip_2_ip4(&a), buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

int64_t Ticks(std::optional<rt::TimePoint> t) { return t ? t->time_since_epoch().count() : 0; }

// The list is counted on every TimeWaitCheckEvery-th dial of the process, not on each:
// a count walks the whole list. In between it may pass the cap by what closed meanwhile;
// the next count trims it back.
constexpr unsigned TimeWaitCheckEvery = 64;

// Core lock held.
void CapTimeWait() {
  static unsigned dials = 0;  // core lock
  if (dials++ % TimeWaitCheckEvery != 0) return;
  // New entries go to the head of the list, so the oldest are those past the cap.
  struct tcp_pcb* newest_kept = tcp_tw_pcbs;
  for (size_t i = 1; newest_kept && i < TimeWaitCap; i++) newest_kept = newest_kept->next;
  if (!newest_kept || !newest_kept->next) return;
  // The stack unlinks a pcb by walking to it from the head, so dropping them at the tail
  // one by one walks the whole list for each: with ten thousand past the cap that held the
  // core lock, and every engine's traffic, for many seconds. Moved to the head first, each
  // goes at once.
  struct tcp_pcb* oldest = newest_kept->next;
  newest_kept->next = nullptr;
  size_t drop = 1;
  struct tcp_pcb* last = oldest;
  for (; last->next; last = last->next) drop++;
  last->next = tcp_tw_pcbs;
  tcp_tw_pcbs = oldest;
  while (drop-- > 0) tcp_abort(tcp_tw_pcbs);
}

}  // namespace

// What a blocking caller or a task on the loop waits on while the stack's callbacks change
// the state behind it (guarded by Mu).
struct Waitable : std::enable_shared_from_this<Waitable> {
  // The loop whose task waits, or null for a blocking caller. Set before the stack knows
  // the pcb and never changed.
  userspace::Loop* Lp = nullptr;
  std::optional<Signal> Sig;  // loop thread only
  std::mutex Mu;
  std::condition_variable Cv;
  bool WakePosted = false;  // a wake for the loop task is queued

  // Wakes whoever waits: a blocked thread or the loop's task. Any thread, Mu not held;
  // one queued wake covers any number of changes.
  void Changed() {
    Cv.notify_all();
    if (!Lp) return;
    // The stack calls back on the loop while it takes a batch or a write of ours: the
    // task's wake is queued right away, not one turn of the loop later.
    if (Lp->InLoop()) {
      Sig->Fire();
      return;
    }
    {
      std::lock_guard lk(Mu);
      if (WakePosted) return;
      WakePosted = true;
    }
    Lp->Post([self = shared_from_this()] {
      {
        std::lock_guard lk(self->Mu);
        self->WakePosted = false;
      }
      self->Sig->Fire();
    });
  }
};

struct TcpConn final : PcbOwner, Waitable {
  // Guarded by the core lock. nif is valid while pcb is set.
  Netif* Nif = nullptr;
  struct tcp_pcb* Pcb = nullptr;

  // Guarded by Mu.
  std::deque<struct pbuf*> Rq;  // received, not yet read; front is consumed from `off`
  size_t Off = 0;
  size_t Consumed = 0;  // read by the application, window not yet given back
  bool Connected = false, Eof = false, Closed = false;
  rt::Error Err;
  uint64_t SentGen = 0;

  std::atomic<int64_t> Rdl{0}, Wdl{0};
  std::string Local, Remote;

  ~TcpConn() override {
    for (auto* p : Rq) pbuf_free(p);
  }

  // Core lock held. Unhooks the callbacks so the stack never calls back into this object.
  void Detach() {
    if (!Pcb) return;
    tcp_arg(Pcb, nullptr);
    tcp_recv(Pcb, nullptr);
    tcp_sent(Pcb, nullptr);
    tcp_err(Pcb, nullptr);
    if (Nif) Nif->Remove(this);
  }

  // Core lock held.
  void Abort() {
    if (!Pcb) return;
    Detach();
    tcp_abort(Pcb);
    Pcb = nullptr;
    Nif = nullptr;
  }

  void Fail(rt::Error e) {
    {
      std::lock_guard lk(Mu);
      if (!Err) Err = std::move(e);
    }
    Changed();
  }

  void NetifGone() override {
    Abort();
    Fail(ErrEngineClosed);
  }

  void Wake() {
    { std::lock_guard lk(Mu); }
    Cv.notify_all();
  }

  static err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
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
      std::lock_guard lk(c->Mu);
      if (p)
        c->Rq.push_back(p);
      else
        c->Eof = true;
    }
    c->Changed();
    return ERR_OK;
  }

  static err_t OnSent(void* arg, struct tcp_pcb*, u16_t) {
    auto* c = static_cast<TcpConn*>(arg);
    {
      std::lock_guard lk(c->Mu);
      c->SentGen++;
    }
    c->Changed();
    return ERR_OK;
  }

  static err_t OnConnected(void* arg, struct tcp_pcb*, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    {
      std::lock_guard lk(c->Mu);
      c->Connected = true;
    }
    c->Changed();
    return ERR_OK;
  }

  // The pcb is already freed by the stack when this runs.
  static void OnErr(void* arg, err_t e) {
    auto* c = static_cast<TcpConn*>(arg);
    if (!c) return;
    if (c->Nif) c->Nif->Remove(c);
    c->Pcb = nullptr;
    c->Nif = nullptr;
    bool was;
    {
      std::lock_guard lk(c->Mu);
      was = c->Connected;
    }
    switch (e) {
      case ERR_RST:
        c->Fail(rt::Error(was ? "connection reset by peer" : "connection refused"));
        break;
      case ERR_ABRT:
        // Before the handshake completed this is the end of the SYN retries.
        c->Fail(rt::Error(was ? "connection aborted" : "connection timed out"));
        break;
      case ERR_CLSD:
        c->Fail(rt::Error("connection closed"));
        break;
      default:
        c->Fail(rt::errorf("stack error {}", static_cast<int>(e)));
    }
  }
};

namespace {

// Takes what the stack has queued for the reader; nullopt when the caller has to wait.
std::optional<rt::Result<size_t>> TryRead(TcpConn& c, rt::Bytes buf) {
  if (buf.empty()) return size_t{0};
  // Freed after Mu is released; a read takes at most this many segments, so the list
  // needs no allocation.
  std::array<struct pbuf*, 64> done;
  size_t ndone = 0;
  size_t n = 0, give = 0;
  {
    std::lock_guard lk(c.Mu);
    if (c.Closed) return rt::fail(rt::ErrClosed);
    if (c.Rq.empty()) {
      if (c.Err) return rt::fail(c.Err);
      if (c.Eof) return rt::fail(rt::ErrEOF);
      return std::nullopt;
    }
    while (n < buf.size() && !c.Rq.empty() && ndone < done.size()) {
      struct pbuf* p = c.Rq.front();
      size_t k = std::min<size_t>(buf.size() - n, p->tot_len - c.Off);
      pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(k), static_cast<u16_t>(c.Off));
      n += k;
      c.Off += k;
      if (c.Off == p->tot_len) {
        done[ndone++] = p;
        c.Rq.pop_front();
        c.Off = 0;
      }
    }
    c.Consumed += n;
    if (c.Consumed >= RecvedBatch || c.Rq.empty()) {
      give = c.Consumed;
      c.Consumed = 0;
    }
  }
  for (size_t i = 0; i < ndone; i++) pbuf_free(done[i]);
  if (give) {
    CoreLock lock;
    if (c.Pcb) {
      while (give) {
        auto k = static_cast<u16_t>(std::min<size_t>(give, 0xFFFF));
        tcp_recved(c.Pcb, k);
        give -= k;
      }
    }
  }
  return n;
}

// Hands as much of buf[done:] to the stack as its send buffer takes, advancing `done`.
// `gen` is the acknowledgement count seen before, so a waiter can tell when room came.
rt::Result<> TryWrite(TcpConn& c, rt::CBytes buf, size_t& done, uint64_t& gen) {
  CoreLock lock;
  {
    std::lock_guard lk(c.Mu);
    if (c.Closed) return rt::fail(rt::ErrClosed);
    if (c.Err) return rt::fail(c.Err);
    gen = c.SentGen;
  }
  if (!c.Pcb) return rt::fail(rt::ErrClosed);
  size_t room = std::min<size_t>(tcp_sndbuf(c.Pcb), buf.size() - done);
  while (room > 0) {
    err_t e = tcp_write(c.Pcb, buf.data() + done, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
    if (e == ERR_OK) {
      done += room;
      break;
    }
    if (e != ERR_MEM) return rt::fail(rt::errorf("write: stack error {}", static_cast<int>(e)));
    // The segment queue is full; a smaller piece may still fit.
    room = room > tcp_mss(c.Pcb) ? room / 2 : 0;
    if (room == 0 && tcp_sndqueuelen(c.Pcb) == 0) return rt::fail(rt::Error("write: stack out of memory"));
  }
  tcp_output(c.Pcb);
  return {};
}

void CloseConn(TcpConn& c) {
  std::deque<struct pbuf*> drop;
  size_t unread = 0;
  {
    std::lock_guard lk(c.Mu);
    if (c.Closed) return;
    c.Closed = true;
    drop.swap(c.Rq);
    for (auto* p : drop) unread += p->tot_len;
    unread -= c.Off;
    unread += c.Consumed;
    c.Off = c.Consumed = 0;
  }
  c.Changed();
  {
    CoreLock lock;
    if (c.Pcb) {
      c.Detach();
      // Data we drop unread would make the stack answer the close with a reset; the peer
      // gets an orderly end instead.
      while (unread) {
        auto k = static_cast<u16_t>(std::min<size_t>(unread, 0xFFFF));
        tcp_recved(c.Pcb, k);
        unread -= k;
      }
      if (tcp_close(c.Pcb) != ERR_OK) tcp_abort(c.Pcb);
      c.Pcb = nullptr;
      c.Nif = nullptr;
    }
  }
  for (auto* p : drop) pbuf_free(p);
}

// Opens the pcb of a new connection to ip:port and lets the stack send its SYN.
rt::Result<> StartConnect(Netif& nif, const std::shared_ptr<TcpConn>& c, const rt::IP& ip, uint16_t port) {
  CoreLock lock;
  struct netif* n = nif.Lwip();
  if (!n) return rt::fail(ErrEngineClosed);
  CapTimeWait();
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return rt::fail(rt::Error("stack out of memory"));
  tcp_bind_netif(pcb, n);
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, TcpConn::OnRecv);
  tcp_sent(pcb, TcpConn::OnSent);
  tcp_err(pcb, TcpConn::OnErr);
  ip_addr_t dst;
  auto b = ip.as4();
  IP_ADDR4(&dst, b[0], b[1], b[2], b[3]);
  err_t e = tcp_connect(pcb, &dst, port, TcpConn::OnConnected);
  if (e != ERR_OK) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
    // ERR_BUF: the stack's ephemeral ports (shared by every engine) are used up.
    return rt::fail(e == ERR_BUF ? rt::Error("no free local port") : rt::errorf("stack error {}", static_cast<int>(e)));
  }
  c->Pcb = pcb;
  c->Nif = &nif;
  nif.Add(c.get());
  c->Local = PcbAddr(pcb->local_ip, pcb->local_port);
  return {};
}

// How a dial that did not connect ended: the stack's reason, else the context's.
rt::Error DialFailed(TcpConn& c, const rt::Context& ctx) {
  rt::Error why;
  {
    std::lock_guard lk(c.Mu);
    why = c.Err;
  }
  if (!why) why = ctx.err();
  CoreLock lock;
  c.Abort();
  return why;
}

bool DialSettled(TcpConn& c, const rt::Context& ctx) {
  std::lock_guard lk(c.Mu);
  return c.Connected || c.Err || ctx.done();
}

// A blocking caller's wait for the next change, bounded by its deadline (steady ticks, 0 for
// none); false once the deadline has passed.
bool WaitBlocking(TcpConn& c, std::unique_lock<std::mutex>& lk, const std::atomic<int64_t>& deadline) {
  int64_t dl = deadline;
  if (dl == 0) {
    c.Cv.wait(lk);
    return true;
  }
  rt::TimePoint t{rt::Duration(dl)};
  if (rt::Clock::now() >= t) return false;
  c.Cv.wait_until(lk, t);
  return true;
}

}  // namespace

LwipStream::LwipStream(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
LwipStream::~LwipStream() { close(); }

rt::Result<size_t> LwipStream::read(rt::Bytes buf) {
  auto& c = *c_;
  for (;;) {
    if (auto r = TryRead(c, buf)) return std::move(*r);
    std::unique_lock lk(c.Mu);
    if (c.Closed || !c.Rq.empty() || c.Err || c.Eof) continue;
    if (!WaitBlocking(c, lk, c.Rdl)) return rt::fail(rt::ErrTimeout);
  }
}

rt::Result<size_t> LwipStream::write(rt::CBytes buf) {
  auto& c = *c_;
  size_t done = 0;
  while (done < buf.size()) {
    uint64_t gen = 0;
    if (auto r = TryWrite(c, buf, done, gen); !r) return rt::fail(r.error());
    if (done == buf.size()) break;
    std::unique_lock lk(c.Mu);
    for (;;) {
      if (c.Closed) return rt::fail(rt::ErrClosed);
      if (c.Err) return rt::fail(c.Err);
      if (c.SentGen != gen) break;
      if (!WaitBlocking(c, lk, c.Wdl)) return rt::fail(rt::ErrTimeout);
    }
  }
  return done;
}

void LwipStream::close() { CloseConn(*c_); }

void LwipStream::set_read_deadline(std::optional<rt::TimePoint> t) {
  c_->Rdl = Ticks(t);
  c_->Wake();
}

void LwipStream::set_write_deadline(std::optional<rt::TimePoint> t) {
  c_->Wdl = Ticks(t);
  c_->Wake();
}

std::string LwipStream::local_address() const { return c_->Local; }
std::string LwipStream::remote_address() const { return c_->Remote; }

rt::Result<std::unique_ptr<LwipStream>> DialTcp(Netif& nif, const rt::Context& ctx, const rt::IP& ip, uint16_t port) {
  const std::string target = rt::join_host_port(ip.text(), port);
  auto failed = [&](const rt::Error& e) { return rt::fail(rt::wrap(e, "dial tcp {}", target)); };
  if (ctx.done()) return failed(ctx.err());
  auto c = std::make_shared<TcpConn>();
  c->Remote = target;
  if (auto r = StartConnect(nif, c, ip, port); !r) return failed(r.error());
  {
    auto reg = ctx.on_cancel([c] { c->Wake(); });
    std::unique_lock lk(c->Mu);
    c->Cv.wait(lk, [&] { return c->Connected || c->Err || ctx.done(); });
    if (c->Connected) {
      lk.unlock();
      return std::make_unique<LwipStream>(std::move(c));
    }
  }
  return failed(DialFailed(*c, ctx));
}

// The same connection for a task on the loop.
class AsyncLwipStream final : public AsyncStream {
 public:
  explicit AsyncLwipStream(std::shared_ptr<TcpConn> c) : c_(std::move(c)) {}
  ~AsyncLwipStream() override { CloseConn(*c_); }

  Awaitable<rt::Result<size_t>> ReadSome(rt::Bytes buf) override {
    for (;;) {
      if (auto r = TryRead(*c_, buf)) co_return std::move(*r);
      co_await c_->Sig->Wait();
    }
  }

  Awaitable<rt::Result<>> WriteAll(rt::CBytes buf) override {
    size_t done = 0;
    uint64_t gen = 0;
    for (;;) {
      if (auto r = TryWrite(*c_, buf, done, gen); !r) co_return rt::fail(r.error());
      if (done == buf.size()) co_return rt::Result<>{};
      co_await c_->Sig->Wait();
    }
  }

  Awaitable<> WaitReadable() override {
    for (;;) {
      {
        std::lock_guard lk(c_->Mu);
        if (c_->Closed || !c_->Rq.empty() || c_->Err || c_->Eof) co_return;
      }
      co_await c_->Sig->Wait();
    }
  }

  void Close() override { CloseConn(*c_); }

 private:
  std::shared_ptr<TcpConn> c_;
};

Awaitable<rt::Result<AsyncStreamPtr>> DialTcpAsync(Netif& nif, Loop& loop, const rt::Context& ctx, const rt::IP& ip,
                                                   uint16_t port) {
  const std::string target = rt::join_host_port(ip.text(), port);
  auto failed = [&](const rt::Error& e) -> rt::Result<AsyncStreamPtr> { return rt::fail(rt::wrap(e, "dial tcp {}", target)); };
  if (ctx.done()) co_return failed(ctx.err());
  auto c = std::make_shared<TcpConn>();
  c->Remote = target;
  c->Lp = &loop;
  c->Sig.emplace(loop.Executor());
  if (auto r = StartConnect(nif, c, ip, port); !r) co_return failed(r.error());
  {
    auto reg = ctx.on_cancel([c] { c->Changed(); });
    while (!DialSettled(*c, ctx)) co_await c->Sig->Wait();
  }
  bool connected;
  {
    std::lock_guard lk(c->Mu);
    connected = c->Connected;
  }
  if (connected) co_return AsyncStreamPtr(std::make_unique<AsyncLwipStream>(std::move(c)));
  co_return failed(DialFailed(*c, ctx));
}
namespace {

struct UdpExchange final : PcbOwner, Waitable {
  Netif* Nif = nullptr;           // core lock
  struct udp_pcb* Pcb = nullptr;  // core lock
  std::optional<std::vector<uint8_t>> Reply;
  rt::Error Err;
  size_t MaxLen = 1500;

  void Release() {  // core lock held
    if (!Pcb) return;
    udp_recv(Pcb, nullptr, nullptr);
    udp_remove(Pcb);
    Pcb = nullptr;
    if (Nif) Nif->Remove(this);
    Nif = nullptr;
  }
  void NetifGone() override {
    Release();
    {
      std::lock_guard lk(Mu);
      Err = ErrEngineClosed;
    }
    Changed();
  }
  static void OnRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
    auto* x = static_cast<UdpExchange*>(arg);
    {
      std::lock_guard lk(x->Mu);
      if (!x->Reply) {
        std::vector<uint8_t> v(std::min<size_t>(p->tot_len, x->MaxLen));
        pbuf_copy_partial(p, v.data(), static_cast<u16_t>(v.size()), 0);
        x->Reply = std::move(v);
      }
    }
    pbuf_free(p);
    x->Changed();
  }

  bool Settled(const rt::Context& ctx) {
    std::lock_guard lk(Mu);
    return Reply || Err || ctx.done();
  }

  // Lets go of the pcb and returns how the exchange ended.
  rt::Result<std::vector<uint8_t>> Finish(const rt::Context& ctx) {
    rt::Result<std::vector<uint8_t>> out = rt::fail(rt::ErrTimeout);
    {
      std::lock_guard lk(Mu);
      if (Reply)
        out = std::move(*Reply);
      else if (Err)
        out = rt::fail(Err);
      else if (ctx.done())
        out = rt::fail(ctx.err());
    }
    CoreLock lock;
    Release();
    return out;
  }
};

// Opens a connected pcb on `nif` for the exchange and sends msg.
rt::Result<> StartExchange(Netif& nif, UdpExchange& x, const rt::IP& ip, uint16_t port, std::span<const uint8_t> msg) {
  if (msg.size() > 0xFFFF - 28) return rt::fail(rt::Error("message too long"));
  CoreLock lock;
  struct netif* n = nif.Lwip();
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
  udp_recv(pcb, UdpExchange::OnRecv, &x);
  x.Pcb = pcb;
  x.Nif = &nif;
  nif.Add(&x);
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(msg.size()), PBUF_RAM);
  if (!p) {
    x.Release();
    return rt::fail(rt::Error("stack out of memory"));
  }
  pbuf_take(p, msg.data(), static_cast<u16_t>(msg.size()));
  e = udp_send(pcb, p);
  pbuf_free(p);
  if (e != ERR_OK) {
    x.Release();
    return rt::fail(rt::errorf("send: stack error {}", static_cast<int>(e)));
  }
  return {};
}

}  // namespace

Awaitable<rt::Result<std::vector<uint8_t>>> ExchangeUdpAsync(Netif& nif, Loop& loop, const rt::Context& ctx,
                                                             const rt::IP& ip, uint16_t port, std::span<const uint8_t> msg,
                                                             rt::TimePoint deadline, size_t max_len) {
  if (ctx.done()) co_return rt::fail(ctx.err());
  auto x = std::make_shared<UdpExchange>();
  x->MaxLen = max_len;
  x->Lp = &loop;
  x->Sig.emplace(loop.Executor());
  if (auto r = StartExchange(nif, *x, ip, port, msg); !r) co_return rt::fail(r.error());
  {
    asio::steady_timer timer(loop.Io(), deadline);
    timer.async_wait([x](const boost::system::error_code&) { x->Sig->Fire(); });
    auto reg = ctx.on_cancel([x] { x->Changed(); });
    while (!x->Settled(ctx) && rt::Clock::now() < deadline) co_await x->Sig->Wait();
  }
  co_return x->Finish(ctx);
}

}  // namespace userspace
