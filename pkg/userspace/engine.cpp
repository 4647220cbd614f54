#include "pkg/userspace/engine.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>

#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/userspace/dns.hpp"
#include "pkg/userspace/listen.hpp"
#include "pkg/userspace/lwip_stream.hpp"
#include "pkg/userspace/route.hpp"

namespace userspace {

namespace {

constexpr auto DNSTimeout = std::chrono::seconds(5);
constexpr int RouteListenAttempts = 20;
// Packets from the tunnel enter the stack this many per acquisition of the core lock, and
// at most InboundRounds batches per turn of the loop, so that the proxies' own work is not
// held up behind a long burst.
constexpr size_t InboundBatch = 64;
constexpr size_t InboundRounds = 4;

// Whether a configured address names a real port, so that binding elsewhere is news.
bool HasFixedPort(std::string_view address) {
  auto hp = rt::split_host_port(address);
  if (!hp) return false;
  int port = 0;
  auto& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && end == p.data() + p.size() && port > 0;
}

// The host's own resolver; this query does not go through the tunnel. The first IPv4
// answer, else the first IPv6 one.
rt::Result<rt::IP> SystemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return rt::fail(rt::wrap(rt::sys_error("getaddrinfo", errno), "lookup {}", host));
    return rt::fail(rt::errorf("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  std::optional<rt::IP> first;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    auto a = rt::from_sockaddr(ai->ai_addr);
    if (!a) continue;
    if (ai->ai_family == AF_INET) return a->first;
    if (!first) first = a->first;
  }
  if (first) return *first;
  return rt::fail(rt::errorf("lookup {}: no such host", host));
}

}  // namespace

rt::Result<std::unique_ptr<Engine>> Engine::New(Config c) {
  if (!c.Device) return rt::fail(rt::Error("userspace: Device is required"));
  if (!c.IP || !c.IP->is4()) return rt::fail(rt::Error("userspace: an IPv4 address is required"));
  if (c.PrefixLen < 1 || c.PrefixLen > 32) c.PrefixLen = 32;
  if (c.MTU <= 0) c.MTU = 1500;
  c.MTU = std::min(c.MTU, 65535);  // the stack keeps the MTU in 16 bits
  if (!c.Logf) c.Logf = [](const std::string&) {};

  std::unique_ptr<Engine> e(new Engine());
  e->cfg_ = std::move(c);
  auto nif = Netif::Create(*e->cfg_.IP, e->cfg_.PrefixLen, e->cfg_.MTU);
  if (!nif) return rt::fail(rt::wrap(nif.error(), "userspace: create NIC"));
  e->stack_ = std::move(*nif);
  e->dev_ = e->cfg_.Device;  // from here on the engine owns the channel's end
  return e;
}

Engine::~Engine() { Close(); }

rt::Error Engine::Start(const rt::Context& parent) {
  std::lock_guard lk(close_mu_);
  if (started_ || closed_) return rt::Error("userspace: engine already started or closed");
  started_ = true;
  std::tie(ctx_, cancel_) = parent.with_cancel();

  std::string socks_addr = cfg_.SOCKSAddr, http_addr = cfg_.HTTPAddr;
  if (socks_addr.empty() && http_addr.empty()) {
    socks_addr = "127.0.0.1:1080";
    http_addr = "127.0.0.1:8080";
  }
  if (!socks_addr.empty()) {
    auto ln = rt::TcpListener::listen(socks_addr);
    if (!ln) return rt::wrap(ln.error(), "userspace: listen SOCKS {}", socks_addr);
    socks_listener_ = std::move(*ln);
  }
  if (!http_addr.empty()) {
    auto ln = rt::TcpListener::listen(http_addr);
    if (!ln) {
      socks_listener_.reset();
      return rt::wrap(ln.error(), "userspace: listen HTTP {}", http_addr);
    }
    http_listener_ = std::move(*ln);
  }
  if (!cfg_.RouteAddr.empty()) StartRoute();

  // Output stops with the engine's context; the inbound pump ends with it or with the
  // channel. Resumes of held-back output run on the loop, which owns the connections.
  stop_on_cancel_ = ctx_.on_cancel([nif = stack_.get()] { nif->StopOutbound(); });
  loop_.Start("tw-engine");
  stack_->SetSink(dev_, [this](std::function<void()> fn) { return loop_.Post(std::move(fn)); });
  // The tunnel's packets reach the loop with no thread in between: the channel tells the
  // loop when packets arrive after it had drained them all.
  dev_->EngineSide().SetOnReadable([this] { loop_.Post([this] { DrainInbound(); }); });
  loop_.Post([this] { DrainInbound(); });

  DialFunc dial = [this](const rt::Context& c, const std::string& host, uint16_t port) { return DialHostPort(c, host, port); };
  AsyncDialFunc async_dial = TunnelDial();
  if (socks_listener_) {
    std::string addr = socks_listener_->address();
    socks_ln_ = StartProxyServer(std::move(socks_listener_), ServerSetup{dial, async_dial, ctx_, cfg_.Logf, &loop_});
    rt::logf(cfg_.Logf, "userspace: SOCKS5/HTTP proxy listening on {}", addr);
  }
  if (http_listener_) {
    std::string addr = http_listener_->address();
    http_ln_ = StartProxyServer(std::move(http_listener_), ServerSetup{dial, async_dial, ctx_, cfg_.Logf, &loop_});
    rt::logf(cfg_.Logf, "userspace: SOCKS5/HTTP proxy listening on {}", addr);
  }
  if (route_listener_) {
    std::string addr = route_listener_->address();
    route_ln_ = StartProxyServer(std::move(route_listener_), ServerSetup{route_dial_, route_async_dial_, ctx_, cfg_.Logf, &loop_});
    std::string fallback = rt::trim(cfg_.RouteFallback);
    rt::logf(cfg_.Logf, "userspace: routed proxy listening on {} ({} match rule(s), fallback {})", addr, route_rule_count_,
             fallback.empty() ? std::string("direct") : fallback);
  }
  if (!cfg_.DNS.empty()) {
    std::vector<std::string> names;
    for (auto& d : cfg_.DNS) names.push_back(d.text());
    rt::logf(cfg_.Logf, "userspace: resolving names via {} through the tunnel", rt::list_text(names));
  }
  return {};
}

void Engine::StartRoute() {
  auto disabled = [&](const rt::Error& e) { rt::logf(cfg_.Logf, "userspace: routed proxy disabled: {}", e); };
  std::string match;
  for (size_t i = 0; i < cfg_.RouteMatch.size(); i++) match += (i ? "," : "") + cfg_.RouteMatch[i];
  auto rules = ParseRouteRules(match);
  if (!rules) return disabled(rules.error());
  auto fallback = NewProxyDialer(cfg_.RouteFallback);
  if (!fallback) return disabled(fallback.error());
  auto lr = ListenRetry("tcp", cfg_.RouteAddr, RouteListenAttempts);
  if (!lr) return disabled(lr.error());
  // Port 0 asks for any free port, so getting one is no change of plan worth a line.
  if (lr->Addr != cfg_.RouteAddr && HasFixedPort(cfg_.RouteAddr))
    rt::logf(cfg_.Logf, "userspace: routed proxy {} unavailable; using {}", cfg_.RouteAddr, lr->Addr);
  route_listener_ = std::move(lr->Ln);
  route_rule_count_ = rules->size();
  route_async_dial_ = MakeRouteDialAsync(
      *rules, TunnelDial(), OutsideDialAsync(loop_, blocking_, *fallback));
  route_dial_ = MakeRouteDial(std::move(*rules), std::move(*fallback),
                            [this](const rt::Context& c, const std::string& host, uint16_t port) {
                              return DialHostPort(c, host, port);
                            });
}

rt::Error Engine::Close() {
  std::lock_guard lk(close_mu_);
  if (closed_) return {};
  closed_ = true;
  // Counted before the close, which loses what is still on its way on purpose.
  if (stack_ && started_) {
    if (uint64_t lost = stack_->OutboundDrops())
      rt::logf(cfg_.Logf, "userspace: {} packet(s) from the stack were lost on the way to the tunnel", lost);
  }
  if (cancel_) cancel_();
  for (auto* srv : {&socks_ln_, &http_ln_, &route_ln_})
    if (*srv) (*srv)->Close();
  socks_listener_.reset();
  http_listener_.reset();
  route_listener_.reset();
  if (dev_) dev_->Close();
  if (stack_) stack_->StopOutbound();
  if (dev_) dev_->EngineSide().SetOnReadable(nullptr);
  stop_on_cancel_.reset();
  blocking_.Close();
  // Aborts every connection and lookup still pinned to the interface, then removes it.
  if (stack_) stack_->Shutdown();
  loop_.Stop();
  return {};
}

std::string Engine::SOCKSAddr() const { return socks_ln_ ? socks_ln_->Address() : std::string(); }
std::string Engine::HTTPAddr() const { return http_ln_ ? http_ln_->Address() : std::string(); }
std::string Engine::RouteAddr() const { return route_ln_ ? route_ln_->Address() : std::string(); }

// On the loop, so that the stack's callbacks for the connections run on the thread that
// serves them. A turn takes what the channel holds, up to its usual capacity: a drain waits
// behind every other ready task of the loop, and with thousands of connections starting at
// once a smaller share per turn leaves handshakes waiting long enough for the far end to
// send them again.
void Engine::DrainInbound() {
  // The readers these packets wake run before this handler ends, and what the stack sends
  // meanwhile (acknowledgements, window updates) leaves after them as one batch.
  OutputBatch output;
  WakeBatch wakes(loop_);
  std::vector<device::Packet> batch;
  auto& side = dev_->EngineSide();
  for (size_t round = 0; round < InboundRounds; round++) {
    auto n = side.TryReadPackets(batch, InboundBatch);
    if (!n || *n == 0) return;  // closed, or drained: the channel's hook posts the next drain
    stack_->Inject(batch);
    side.Recycle(batch);
    if (*n < InboundBatch) return;
  }
  // Left more behind, and then nothing armed the hook.
  loop_.Post([this] { DrainInbound(); });
}

AsyncDialFunc Engine::TunnelDial() {
  return [this](const rt::Context& c, const std::string& host, uint16_t port) { return DialAsync(c, host, port); };
}

Awaitable<rt::Result<rt::IP>> Engine::ResolveAsync(const rt::Context& c, const std::string& host) {
  if (auto lit = rt::IP::parse(host)) co_return *lit;
  // A lookup cut short by the context's deadline may come back a moment before the context
  // itself has ended; either way nothing more is asked.
  auto ended = [&]() -> rt::Error {
    if (c.done()) return c.err();
    if (auto dl = c.deadline(); dl && rt::Clock::now() >= *dl) return rt::ErrDeadlineExceeded;
    return {};
  };
  for (const auto& server : cfg_.DNS) {
    if (!server.is4()) continue;
    auto a = co_await LookupAAsync(*stack_, loop_, c, server, host, DNSTimeout);
    if (a) co_return *a;
    if (auto why = ended()) co_return rt::fail(rt::wrap(why, "resolve {}", rt::quote(host)));
  }
  if (auto why = ended()) co_return rt::fail(rt::wrap(why, "resolve {}", rt::quote(host)));
  auto op = [host] { return SystemResolve(host); };
  rt::Result<rt::IP> refused = rt::fail(rt::Error("engine closed"));
  auto r = co_await OffLoop(loop_, blocking_, std::move(op), std::move(refused));
  if (!r) co_return rt::fail(rt::wrap(r.error(), "resolve {}", rt::quote(host)));
  co_return *r;
}

Awaitable<rt::Result<AsyncStreamPtr>> Engine::DialAsync(const rt::Context& c, const std::string& host, uint16_t port) {
  auto ip = co_await ResolveAsync(c, host);
  if (!ip) co_return rt::fail(ip.error());
  if (!ip->is4()) co_return rt::fail(rt::errorf("no IPv4 address for {}", rt::quote(host)));
  co_return co_await DialTcpAsync(*stack_, loop_, c, *ip, port);
}

rt::Result<rt::StreamPtr> Engine::DialHostPort(const rt::Context& c, const std::string& host, uint16_t port) {
  auto ip = Resolve(c, host);
  if (!ip) return rt::fail(ip.error());
  if (!ip->is4()) return rt::fail(rt::errorf("no IPv4 address for {}", rt::quote(host)));
  auto s = DialTcp(*stack_, c, *ip, port);
  if (!s) return rt::fail(s.error());
  return rt::StreamPtr(std::move(*s));
}

rt::Result<rt::StreamPtr> Engine::DialContext(const rt::Context& c, std::string_view, std::string_view address) {
  auto hp = rt::split_host_port(address);
  if (!hp) return rt::fail(hp.error());
  auto port = rt::lookup_port(hp->second);
  if (!port) return rt::fail(port.error());
  return DialHostPort(c, hp->first, *port);
}

rt::Result<rt::IP> Engine::Resolve(const rt::Context& c, const std::string& host) {
  {
    std::lock_guard lk(close_mu_);
    if (!started_ || closed_) return rt::fail(rt::Error("userspace: engine not running"));
  }
  // The promise goes with the task: a loop that stops and drops the task breaks it, and the
  // wait below ends.
  auto done = std::make_shared<std::promise<rt::Result<rt::IP>>>();
  auto got = done->get_future();
  // The task's own copies of what it reads: the caller's may be gone before it ends.
  auto task = [](Engine* e, rt::Context c, std::string host) -> Awaitable<rt::Result<rt::IP>> {
    co_return co_await e->ResolveAsync(c, host);
  };
  loop_.Post([this, task, c, host, done] {
    asio::co_spawn(loop_.Io(), task(this, c, host), [done, host](std::exception_ptr e, rt::Result<rt::IP> r) {
      if (e) r = rt::fail(rt::errorf("resolve {}: the lookup failed", rt::quote(host)));
      done->set_value(std::move(r));
    });
  });
  done.reset();
  try {
    return got.get();
  } catch (const std::future_error&) {
    return rt::fail(rt::Error("userspace: engine not running"));
  }
}

}  // namespace userspace
