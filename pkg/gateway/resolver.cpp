/*
 * Turns a gateway host name into addresses through a fresh c-ares channel per lookup, driven by a
 * poll loop on the calling thread, so the lookup stops when the context ends or the deadline
 * passes. A host that parses as an IP literal skips the resolver entirely. Name servers set by
 * ScopedNameServers are kept in a process-wide string under a mutex and read once per lookup. The
 * answer callback fills a Lookup on the stack, and the loop runs until that callback has marked it
 * done.
 */
#include "pkg/gateway/resolver.hpp"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace gateway {

namespace {

// Guards servers_override: ScopedNameServers writes it and every lookup reads it. Empty means the
// system configuration.
std::mutex servers_mu;
std::string servers_override;

std::string NameServers() {
  std::lock_guard lk(servers_mu);
  return servers_override;
}

struct Lookup {
  bool Done = false;
  int Status = ARES_SUCCESS;
  std::vector<rt::IP> IPs;
};

// c-ares calls this once per query, including when the query is cancelled; repeated addresses are
// dropped and the answer's order is kept, so the first node stays the address that is dialled.
void OnAnswer(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->Done = true;
  l->Status = status;
  if (res == nullptr) return;
  for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
    if (auto a = rt::from_sockaddr(n->ai_addr))
      if (std::ranges::find(l->IPs, a->first) == l->IPs.end()) l->IPs.push_back(a->first);
  }
  ares_freeaddrinfo(res);
}

// The channel and the descriptor that wakes its wait, freed on every way out.
struct Channel {
  ares_channel Ch = nullptr;
  int Wake = -1;
  ~Channel() {
    if (Ch != nullptr) ares_destroy(Ch);
    if (Wake >= 0) ::close(Wake);
  }
};

}  // namespace

// The old value is saved so the destructor can put it back; nested scopes unwind in reverse order.
ScopedNameServers::ScopedNameServers(std::string servers) {
  std::lock_guard lk(servers_mu);
  previous_ = std::exchange(servers_override, std::move(servers));
}

ScopedNameServers::~ScopedNameServers() {
  std::lock_guard lk(servers_mu);
  servers_override = std::move(previous_);
}

rt::Result<> Resolve(const rt::Context& ctx, Address& a, rt::Duration timeout) {
  if (auto ip = rt::IP::parse(a.Host)) {
    a.IPs = {*ip};
    return {};
  }
  auto failed = [&](std::string_view why) { return rt::fail(rt::errorf("gateway: lookup {}: {}", a.Host, why)); };
  static std::once_flag init;
  std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  // l is declared before c, so the channel is destroyed first and any last callback still writes
  // into a live Lookup.
  Lookup l;  // outlives the channel, whose end may still answer a pending query
  Channel c;
  ares_options opts{};
  // One attempt per server within the lookup's own bound; the caller's time limit decides.
  opts.timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  opts.tries = 1;
  if (int rc = ares_init_options(&c.Ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS)
    return failed(ares_strerror(rc));
  if (auto servers = NameServers(); !servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(c.Ch, servers.c_str()); rc != ARES_SUCCESS) return failed(ares_strerror(rc));
  }
  // Non-blocking, so the cancel hook's write never blocks; a write makes the descriptor readable
  // and wakes poll at once.
  c.Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.Wake < 0) return failed(rt::sys_error("eventfd", errno).message());

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(c.Ch, a.Host.c_str(), nullptr, &hints, OnAnswer, &l);

  // wake is destroyed before c, so the descriptor the hook writes to is still open for as long as
  // the hook is registered.
  auto wake = ctx.on_cancel([fd = c.Wake] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const rt::TimePoint deadline = ctx.deadline_or(timeout);
  while (!l.Done) {
    if (ctx.done()) {
      // Ends the query; its callback runs once more, with ARES_ECANCELLED.
      ares_cancel(c.Ch);
      return rt::fail(rt::wrap(ctx.err(), "gateway: lookup {}", a.Host));
    }
    auto now = rt::Clock::now();
    if (now >= deadline) {
      ares_cancel(c.Ch);
      return failed("timed out");
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int mask = ares_getsock(c.Ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds{{c.Wake, POLLIN, 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back({socks[i], ev, 0});
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The time left as a timeval cap for ares_timeout, which returns the sooner of this and its
    // own next timer; 1500 ms becomes {1, 500000}.
    timeval max{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval tv{};
    timeval* t = ares_timeout(c.Ch, &max, &tv);
    // Rounding the microseconds up keeps poll from waking just before a c-ares timer is due; 1 µs
    // becomes 1 ms rather than 0, which would spin.
    int ms = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) return failed(rt::sys_error("poll", errno).message());
    // On a poll timeout or EINTR, calling with no sockets lets c-ares act on expired timers, such
    // as moving on to the next server.
    if (n <= 0) {
      ares_process_fd(c.Ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    // The loop starts at 1 to skip the wake descriptor; its counter is never read, because the
    // next pass sees ctx.done().
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Errors and hang-ups count as readable so that c-ares reads the socket and notices the
      // failure.
      bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0, out = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(c.Ch, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Timeouts of other queries move on too.
    ares_process_fd(c.Ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // A failed status is reported even when some addresses arrived; a successful answer with no
  // address is also refused.
  if (l.Status != ARES_SUCCESS) return failed(ares_strerror(l.Status));
  if (l.IPs.empty()) return failed("no address");
  a.IPs = std::move(l.IPs);
  return {};
}

}  // namespace gateway
