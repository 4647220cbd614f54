#include "pkg/userspace/engine.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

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
// Packets from the tunnel enter the stack at most this many per acquisition of the core lock.
constexpr size_t InboundBatch = 64;

// Whether a configured address names a real port, so that binding elsewhere is news.
bool hasFixedPort(std::string_view address) {
  auto hp = rt::split_host_port(address);
  if (!hp) return false;
  int port = 0;
  auto& p = hp->second;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  return ec == std::errc() && end == p.data() + p.size() && port > 0;
}

// The host's own resolver; this query does not go through the tunnel. The first IPv4
// answer, else the first IPv6 one.
rt::Result<rt::IP> systemResolve(const std::string& host) {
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
  e->cfg = std::move(c);
  auto nif = Netif::create(*e->cfg.IP, e->cfg.PrefixLen, e->cfg.MTU);
  if (!nif) return rt::fail(rt::wrap(nif.error(), "userspace: create NIC"));
  e->stack = std::move(*nif);
  e->dev = e->cfg.Device;  // from here on the engine owns the channel's end
  e->client = clientFor([raw = e.get()](const rt::Context& ctx, const std::string& host, uint16_t port) {
    return raw->dialHostPort(ctx, host, port);
  });
  return e;
}

Engine::~Engine() { Close(); }

rt::Error Engine::Start(const rt::Context& parent) {
  std::lock_guard lk(closeMu);
  if (started || closed) return rt::Error("userspace: engine already started or closed");
  started = true;
  std::tie(ctx, cancel) = parent.with_cancel();

  std::string socksAddr = cfg.SOCKSAddr, httpAddr = cfg.HTTPAddr;
  if (socksAddr.empty() && httpAddr.empty()) {
    socksAddr = "127.0.0.1:1080";
    httpAddr = "127.0.0.1:8080";
  }
  if (!socksAddr.empty()) {
    auto ln = rt::TcpListener::listen(socksAddr);
    if (!ln) return rt::wrap(ln.error(), "userspace: listen SOCKS {}", socksAddr);
    socksListener = std::move(*ln);
  }
  if (!httpAddr.empty()) {
    auto ln = rt::TcpListener::listen(httpAddr);
    if (!ln) {
      socksListener.reset();
      return rt::wrap(ln.error(), "userspace: listen HTTP {}", httpAddr);
    }
    httpListener = std::move(*ln);
  }
  if (!cfg.RouteAddr.empty()) startRoute();

  // The outbound pump gives up with the engine's context; the inbound one ends with it or
  // with the channel.
  stopOnCancel = ctx.on_cancel([nif = stack.get()] { nif->stopOutbound(); });
  stack->setSink(dev);
  outPump = std::jthread([this] {
    pthread_setname_np(pthread_self(), "tw-pump-out");
    pumpOutbound();
  });
  inPump = std::jthread([this] {
    pthread_setname_np(pthread_self(), "tw-pump-in");
    pumpInbound();
  });

  dialFunc dial = [this](const rt::Context& c, const std::string& host, uint16_t port) { return dialHostPort(c, host, port); };
  if (socksListener) {
    std::string addr = socksListener->address();
    socksLn = startProxyServer(std::move(socksListener), dial, client, ctx, cfg.Logf);
    rt::logf(cfg.Logf, "userspace: SOCKS5/HTTP proxy listening on {}", addr);
  }
  if (httpListener) {
    std::string addr = httpListener->address();
    httpLn = startProxyServer(std::move(httpListener), dial, client, ctx, cfg.Logf);
    rt::logf(cfg.Logf, "userspace: SOCKS5/HTTP proxy listening on {}", addr);
  }
  if (routeListener) {
    std::string addr = routeListener->address();
    routeLn = startProxyServer(std::move(routeListener), routeDial, routeClient, ctx, cfg.Logf);
    std::string fallback = rt::trim(cfg.RouteFallback);
    rt::logf(cfg.Logf, "userspace: routed proxy listening on {} ({} match rule(s), fallback {})", addr, routeRuleCount,
             fallback.empty() ? std::string("direct") : fallback);
  }
  if (!cfg.DNS.empty()) {
    std::vector<std::string> names;
    for (auto& d : cfg.DNS) names.push_back(d.text());
    rt::logf(cfg.Logf, "userspace: resolving names via {} through the tunnel", rt::list_text(names));
  }
  return {};
}

void Engine::startRoute() {
  auto disabled = [&](const rt::Error& e) { rt::logf(cfg.Logf, "userspace: routed proxy disabled: {}", e); };
  std::string match;
  for (size_t i = 0; i < cfg.RouteMatch.size(); i++) match += (i ? "," : "") + cfg.RouteMatch[i];
  auto rules = ParseRouteRules(match);
  if (!rules) return disabled(rules.error());
  auto fallback = newProxyDialer(cfg.RouteFallback);
  if (!fallback) return disabled(fallback.error());
  auto lr = listenRetry("tcp", cfg.RouteAddr, RouteListenAttempts);
  if (!lr) return disabled(lr.error());
  // Port 0 asks for any free port, so getting one is no change of plan worth a line.
  if (lr->addr != cfg.RouteAddr && hasFixedPort(cfg.RouteAddr))
    rt::logf(cfg.Logf, "userspace: routed proxy {} unavailable; using {}", cfg.RouteAddr, lr->addr);
  routeListener = std::move(lr->ln);
  routeRuleCount = rules->size();
  routeDial = makeRouteDial(std::move(*rules), std::move(*fallback),
                            [this](const rt::Context& c, const std::string& host, uint16_t port) {
                              return dialHostPort(c, host, port);
                            });
  routeClient = clientFor(routeDial);
}

rt::Error Engine::Close() {
  std::lock_guard lk(closeMu);
  if (closed) return {};
  closed = true;
  if (cancel) cancel();
  for (auto* srv : {&socksLn, &httpLn, &routeLn})
    if (*srv) (*srv)->close();
  socksListener.reset();
  httpListener.reset();
  routeListener.reset();
  if (dev) dev->Close();
  if (stack) stack->stopOutbound();
  if (outPump.joinable()) outPump.join();
  if (inPump.joinable()) inPump.join();
  stopOnCancel.reset();
  // Aborts every connection and lookup still pinned to the interface, then removes it.
  if (stack) stack->shutdown();
  return {};
}

std::string Engine::SOCKSAddr() const { return socksLn ? socksLn->address() : std::string(); }
std::string Engine::HTTPAddr() const { return httpLn ? httpLn->address() : std::string(); }
std::string Engine::RouteAddr() const { return routeLn ? routeLn->address() : std::string(); }

// Only what the channel had no room for when the stack sent it comes this way.
void Engine::pumpOutbound() {
  for (;;) {
    auto batch = stack->takeOutbound();
    if (batch.empty()) return;
    if (!dev->EngineSide().WritePackets(batch)) return;
  }
}

void Engine::pumpInbound() {
  std::vector<device::Packet> batch;
  for (;;) {
    batch.clear();
    if (!dev->EngineSide().ReadPackets(ctx, batch, InboundBatch)) return;
    stack->inject(batch);
  }
}

rt::Result<rt::StreamPtr> Engine::dialHostPort(const rt::Context& c, const std::string& host, uint16_t port) {
  auto ip = resolve(c, host);
  if (!ip) return rt::fail(ip.error());
  if (!ip->is4()) return rt::fail(rt::errorf("no IPv4 address for {}", rt::quote(host)));
  auto s = dialTCP(*stack, c, *ip, port);
  if (!s) return rt::fail(s.error());
  return rt::StreamPtr(std::move(*s));
}

rt::Result<rt::StreamPtr> Engine::dialContext(const rt::Context& c, std::string_view, std::string_view address) {
  auto hp = rt::split_host_port(address);
  if (!hp) return rt::fail(hp.error());
  auto port = rt::lookup_port(hp->second);
  if (!port) return rt::fail(port.error());
  return dialHostPort(c, hp->first, *port);
}

rt::Result<rt::IP> Engine::resolve(const rt::Context& c, const std::string& host) {
  if (auto lit = rt::IP::parse(host)) return *lit;
  for (auto& server : cfg.DNS) {
    if (!server.is4()) continue;
    if (auto a = lookupA(c, server, host)) return *a;
    if (c.done()) return rt::fail(rt::wrap(c.err(), "resolve {}", rt::quote(host)));
  }
  if (c.done()) return rt::fail(rt::wrap(c.err(), "resolve {}", rt::quote(host)));
  auto sys = systemResolve(host);
  if (!sys) return rt::fail(rt::wrap(sys.error(), "resolve {}", rt::quote(host)));
  return *sys;
}

rt::Result<rt::IP> Engine::lookupA(const rt::Context& c, const rt::IP& server, const std::string& host) {
  auto q = buildAQuery(host);
  if (!q) return rt::fail(q.error());
  auto reply = exchangeUDP(*stack, c, server, 53, *q, c.deadline_or(DNSTimeout), 1500);
  if (!reply) return rt::fail(reply.error());
  return parseA(*reply);
}

}  // namespace userspace
