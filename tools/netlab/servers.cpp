/*
 * Runs the kernel-side test servers on sockets opened inside a namespace. KernelServer keeps one
 * epoll set holding the listener (tag 0), a wake eventfd (tag 1) and one Conn per accepted socket
 * (tagged by its pointer); Step waits once, accepts, reads, then lets flush send queued bytes and
 * parse further HTTP requests. Either its own thread loops on Step or a driver calls Serve, never
 * both. DnsServer's thread polls its UDP socket and wake fd, answering each parsed question from a
 * table shared with Add and Names under a mutex.
 */
#include "tools/netlab/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"

namespace netlab {

const uint8_t* PatternTable() {
  // Built once on first use, from the top byte of each successive xorshift state, so every caller
  // sees the same bytes.
  static const std::vector<uint8_t> Table = [] {
    std::vector<uint8_t> t(PatternPeriod);
    uint32_t x = 2463534242u;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x >> 24);
    }
    return t;
  }();
  return Table.data();
}

namespace {

// Only IPv4 literals are accepted; a name or IPv6 address fails here.
rt::Result<rt::SockAddr> ParseAddr(const std::string& hostport) {
  auto hp = rt::split_host_port(hostport);
  if (!hp) return rt::fail(hp.error());
  auto port = rt::lookup_port(hp->second);
  if (!port) return rt::fail(port.error());
  auto ip = rt::IP::parse(hp->first);
  if (!ip || !ip->is4_form()) return rt::fail(rt::errorf("bad IPv4 address {}", hp->first));
  return rt::to_sockaddr(*ip, *port);
}

}  // namespace

// In collects HTTP request bytes until a full head arrives; Out and OutOff track a queued reply
// and how much of it went out; StreamLeft and StreamPos track the pattern body of a /bytes
// request; WantOut records whether EPOLLOUT is registered.
struct KernelServer::Conn {
  int Fd;
  std::string In, Out;
  size_t OutOff = 0;
  uint64_t StreamLeft = 0, StreamPos = 0;
  bool CloseAfter = false;
  bool WantOut = false;
};

rt::Result<std::unique_ptr<KernelServer>> KernelServer::Open(const NetNS& ns, const std::string& hostport, Mode mode,
                                                              bool driven) {
  auto sa = ParseAddr(hostport);
  if (!sa) return rt::fail(sa.error());
  std::unique_ptr<KernelServer> s(new KernelServer());
  s->mode_ = mode;
  int err = 0;
  // Created on a thread inside the namespace, the socket stays there; errno is copied out because
  // the thread's errno is not visible afterwards.
  s->lfd_ = ns.Inside([&]() -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, sa->get(), sa->len) != 0 || ::listen(fd, 16384) != 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  });
  if (s->lfd_ < 0) return rt::fail(rt::sys_error("listen " + hostport, err));
  sockaddr_storage ss{};
  socklen_t l = sizeof ss;
  // Reads back the bound address, so a request for port 0 reports the port the kernel chose.
  getsockname(s->lfd_, reinterpret_cast<sockaddr*>(&ss), &l);
  s->addr_ = rt::sockaddr_text(&ss);
  s->ep_ = epoll_create1(EPOLL_CLOEXEC);
  s->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(s->ep_, EPOLL_CTL_ADD, s->lfd_, &ev);
  ev.data.u64 = 1;
  epoll_ctl(s->ep_, EPOLL_CTL_ADD, s->wake_, &ev);
  // A driven server returns without a thread; its owner polls EventFd and calls Serve.
  if (driven) return s;
  s->th_ = std::thread([p = s.get()] {
    while (p->Step(-1)) {
    }
  });
  return s;
}

KernelServer::~KernelServer() {
  uint64_t one = 1;
  // The eventfd makes the serving thread's next Step see tag 1 and return false, ending its loop
  // before the join.
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (th_.joinable()) th_.join();
  // Iterates a copy because Drop erases from conns_.
  for (auto* c : std::vector<Conn*>(conns_.begin(), conns_.end())) Drop(c);
  for (int fd : {lfd_, ep_, wake_})
    if (fd >= 0) ::close(fd);
}

rt::Result<std::unique_ptr<KernelServer>> KernelServer::Start(const NetNS& ns, const std::string& hostport, Mode mode) {
  return Open(ns, hostport, mode, false);
}

rt::Result<std::unique_ptr<KernelServer>> KernelServer::StartDriven(const NetNS& ns, const std::string& hostport, Mode mode) {
  return Open(ns, hostport, mode, true);
}

bool KernelServer::Serve() { return Step(0); }

void KernelServer::Drop(Conn* c) {
  ::close(c->Fd);
  conns_.erase(c);
  delete c;
  open_--;
}

bool KernelServer::Step(int timeout_ms) {
  auto& conns = conns_;
  auto drop = [&](Conn* c) { Drop(c); };
  // Sends what is pending, then what the next request asks for. False when the connection
  // is gone.
  auto flush = [&](Conn* c) -> bool {
    for (;;) {
      if (c->OutOff < c->Out.size()) {
        ssize_t n = ::send(c->Fd, c->Out.data() + c->OutOff, c->Out.size() - c->OutOff, MSG_NOSIGNAL);
        if (n < 0) break;
        c->OutOff += static_cast<size_t>(n);
        continue;
      }
      c->Out.clear();
      c->OutOff = 0;
      // Sends from the table position at most up to its end, so the pattern wraps: with StreamPos
      // 65000 and StreamLeft 10000, at is 65000 and k is 521; the next pass starts again at 0.
      if (c->StreamLeft) {
        size_t at = c->StreamPos % PatternPeriod;
        size_t k = static_cast<size_t>(std::min<uint64_t>(c->StreamLeft, PatternPeriod - at));
        ssize_t n = ::send(c->Fd, PatternTable() + at, k, MSG_NOSIGNAL);
        if (n < 0) break;
        c->StreamLeft -= static_cast<uint64_t>(n);
        c->StreamPos += static_cast<uint64_t>(n);
        continue;
      }
      // Only reached once the reply and any body are fully sent, so the close never cuts a
      // response short.
      if (c->CloseAfter) {
        drop(c);
        return false;
      }
      if (mode_ == Mode::Http) {
        auto end = c->In.find("\r\n\r\n");
        if (end == std::string::npos) return true;
        std::string head = c->In.substr(0, end);
        c->In.erase(0, end + 4);
        requests_++;
        std::string lower = rt::to_lower(head);
        // Matching after a CRLF restricts this to a header line, never the request line.
        c->CloseAfter = lower.find("\r\nconnection: close") != std::string::npos;
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        // For "GET /bytes/100 HTTP/1.1", sp1 is 3 and sp2 is 14, giving substr(4, 10) ==
        // "/bytes/100", and strtoull then reads 100.
        std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string body;
        uint64_t len = 6;
        if (path.rfind("/bytes/", 0) == 0) {
          len = std::strtoull(path.c_str() + 7, nullptr, 10);
          c->StreamLeft = len;
          c->StreamPos = 0;
        } else {
          body = "hello\n";
        }
        c->Out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n" +
                 (c->CloseAfter ? "Connection: close\r\n" : "") + "\r\n" + body;
        // Loops back so the new header is sent and any further pipelined request in In is handled
        // on the same pass.
        continue;
      }
      return true;
    }
    // A full send buffer asks epoll for EPOLLOUT once; a later writable event resumes the flush.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!c->WantOut) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c;
        epoll_ctl(ep_, EPOLL_CTL_MOD, c->Fd, &ev);
        c->WantOut = true;
      }
      return true;
    }
    drop(c);
    return false;
  };

  // Allocated lazily, on the thread that runs Step.
  if (buf_.empty()) buf_.resize(256 * 1024);
  auto& buf = buf_;
  epoll_event evs[256];
  int n = epoll_wait(ep_, evs, 256, timeout_ms);
  // An interrupted wait leaves n negative, so the loop below is skipped and the server keeps
  // running.
  if (n < 0 && errno != EINTR) return false;
  bool stop = false;
  for (int i = 0; i < n; i++) {
    if (evs[i].data.u64 == 1) {
      stop = true;
      continue;
    }
    if (evs[i].data.u64 == 0) {
      // Accepts until the queue is empty, since one readiness event can stand for many pending
      // connections.
      for (;;) {
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* c = new Conn{fd, {}, {}};
        conns.insert(c);
        accepted_++;
        open_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      }
      continue;
    }
    auto* c = static_cast<Conn*>(evs[i].data.ptr);
    // Skips events for a connection dropped earlier in this same batch.
    if (!conns.count(c)) continue;
    if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      bool gone = false;
      for (;;) {
        ssize_t r = ::recv(c->Fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          // Echo mode queues received bytes straight as output; HTTP mode buffers them for parsing
          // in flush.
          if (mode_ == Mode::Echo)
            c->Out.append(buf.data(), static_cast<size_t>(r));
          else
            c->In.append(buf.data(), static_cast<size_t>(r));
          // A short read means the socket is drained for now; a full buffer may leave more, so it
          // reads again.
          if (static_cast<size_t>(r) < buf.size()) break;
          continue;
        }
        // A zero read is the peer closing; EAGAIN and EINTR only end this read round.
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone = true;
        break;
      }
      if (gone) {
        drop(c);
        continue;
      }
    }
    // Drops EPOLLOUT again before flushing, which re-registers it only if sending blocks once
    // more.
    if (c->WantOut && (evs[i].events & EPOLLOUT)) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      epoll_ctl(ep_, EPOLL_CTL_MOD, c->Fd, &ev);
      c->WantOut = false;
    }
    flush(c);
  }
  return !stop;
}

rt::Result<std::unique_ptr<DnsServer>> DnsServer::Start(const NetNS& ns, const std::string& ip) {
  auto sa = ParseAddr(ip + ":53");
  if (!sa) return rt::fail(sa.error());
  std::unique_ptr<DnsServer> s(new DnsServer());
  int err = 0;
  s->fd_ = ns.Inside([&]() -> int {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, sa->get(), sa->len) != 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    return fd;
  });
  if (s->fd_ < 0) return rt::fail(rt::sys_error("listen udp " + ip, err));
  s->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->th_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

DnsServer::~DnsServer() {
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (th_.joinable()) th_.join();
  for (int fd : {fd_, wake_})
    if (fd >= 0) ::close(fd);
}

// Stored lowercased, matching the lowercased names Loop looks up, so lookups ignore case.
void DnsServer::Add(const std::string& name, std::array<uint8_t, 4> addr) {
  std::lock_guard lk(mu_);
  table_[rt::to_lower(name)] = addr;
}

std::vector<std::string> DnsServer::Names() const {
  std::lock_guard lk(mu_);
  return asked_;
}

void DnsServer::Loop() {
  uint8_t q[1500];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Any activity on the wake eventfd, written by the destructor, ends the loop.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // Anything shorter than the 12-byte DNS header is ignored.
    if (n < 12) continue;
    // The question's name, up to its terminating zero byte.
    size_t at = 12;
    std::string name;
    bool ok = false;
    while (at < static_cast<size_t>(n)) {
      uint8_t l = q[at];
      if (l == 0) {
        // After the zero byte the question needs four more bytes for its type and class; with
        // "a.b" at offset 12 (1 'a' 1 'b' 0), at stops at 16 and qend is 21.
        ok = at + 5 <= static_cast<size_t>(n);
        break;
      }
      // Lengths above 63, including compression pointers, and labels running past the datagram
      // reject the packet.
      if (l > 63 || at + 1 + l > static_cast<size_t>(n)) break;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(q + at + 1), l);
      at += 1 + l;
    }
    if (!ok) continue;
    name = rt::to_lower(name);
    questions_++;
    std::optional<std::array<uint8_t, 4>> addr;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(name);
      if (auto it = table_.find(name); it != table_.end()) addr = it->second;
    }
    // Silent mode still counts and records the question above, just sends nothing.
    if (silent_) continue;
    size_t qend = at + 5;
    // The reply reuses the query's header and question, so the ID and question echo back
    // unchanged; anything after the question is dropped.
    std::vector<uint8_t> r(q, q + qend);
    r[2] = 0x81;                           // QR, RD
    r[3] = addr ? 0x80 : 0x83;             // RA, NOERROR or NXDOMAIN
    r[6] = 0, r[7] = addr ? 1 : 0;         // ANCOUNT
    r[8] = r[9] = r[10] = r[11] = 0;       // NSCOUNT, ARCOUNT
    if (addr) {
      const uint8_t ans[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.insert(r.end(), ans, ans + sizeof ans);
      r.insert(r.end(), addr->begin(), addr->end());
    }
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

}  // namespace netlab
