// Figures for the userspace engine and its proxies, against the kernel's TCP/IP stack
// behind a TUN device in a private namespace (needs root):
//   (a) bulk download through SOCKS5 + engine, next to the same download over the kernel
//   (b) 2,000 proxied connections held open at once, every one then served; the clients
//       (opening 512 at a time) and the echo server at their far end are processes of their
//       own, so that this process holds only the proxy's descriptor of each connection
//   (c) sequential small requests per second through SOCKS5; time per request of 50
//       requests on one keep-alive connection through the HTTP proxy
//   (d) process RSS and descriptors: idle, with the 2,000 connections, after they closed
// CPU figures are of the whole process: the engine, its proxies and the fixture (the kernel's
// side, the TUN link's thread, the kernel-side servers, the clients of (a) and (c)).
// Arguments, all optional: MiB to download (1024), connections to hold (2000), rounds of
// them (3), connections the clients open at once (512).
// Every loop is bounded in count and time; all traffic stays on loopback and in the namespace.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/rt/net.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/userspace/engine.hpp"
#include "pkg/userspace/stack.hpp"
#include "tools/netlab/netns.hpp"
#include "tools/netlab/servers.hpp"
#include "tools/netlab/socks_load.hpp"
#include "tools/netlab/tempdir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds this process used so far (all threads, user and system). On a shared
// machine this says more than wall-clock throughput.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == "VmRSS:") {
      f >> v;
      return v;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "userspace_bench: %s\n", what.c_str());
  std::exit(1);
}

// SOCKS5 CONNECT to ip:port through the proxy at `proxy`.
rt::Result<std::unique_ptr<rt::FdStream>> SocksDial(const std::string& proxy, std::array<uint8_t, 4> ip, uint16_t port) {
  auto c = rt::dial_tcp(rt::Context::background(), proxy, 10s);
  if (!c) return rt::fail(c.error());
  uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (auto w = (*c)->write(rt::CBytes(req, sizeof req)); !w) return rt::fail(w.error());
  uint8_t rep[12];
  (*c)->set_read_deadline(Clock::now() + 30s);
  if (auto r = rt::read_full(**c, rep); !r) return rt::fail(r.error());
  (*c)->set_read_deadline(std::nullopt);
  if (rep[0] != 5 || rep[1] != 0 || rep[3] != 0) return rt::fail(rt::errorf("SOCKS reply code {}", rep[3]));
  return c;
}

// The sequential figure's client, as plain as a client gets (a blocking socket, one
// system call per step), so that the figure is the engine's rather than the client's:
// connect, greeting and request in one write, the 12-byte reply, the request, and the
// response up to the close. Every wait is bounded by the socket's receive timeout.
rt::Result<> SocksRequestOnce(const sockaddr_in& proxy, std::span<const uint8_t> connect_req, std::string_view request,
                              std::vector<uint8_t>& buf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::fail(rt::sys_error("socket", errno));
  auto done = [fd](rt::Error e) -> rt::Result<> {
    ::close(fd);
    if (e) return rt::fail(e);
    return {};
  };
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return done(rt::sys_error("setsockopt", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) return done(rt::sys_error("connect", errno));
  auto send_all = [fd](const void* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); };
  // Reads until `want` bytes came, or (want 0) until the server closes.
  auto recv_until = [&](size_t want) -> rt::Result<size_t> {
    size_t got = 0;
    for (;;) {
      if (got == buf.size()) return rt::fail(rt::Error("response too long"));
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return rt::fail(rt::sys_error("recv", errno));
      if (n == 0) return want ? rt::fail(rt::ErrUnexpectedEOF) : rt::Result<size_t>(got);
      got += static_cast<size_t>(n);
      if (want && got >= want) return got;
    }
  };
  if (!send_all(connect_req.data(), connect_req.size())) return done(rt::sys_error("send", errno));
  auto rep = recv_until(12);
  if (!rep) return done(rep.error());
  if (*rep != 12 || buf[0] != 5 || buf[1] != 0 || buf[2] != 5 || buf[3] != 0) return done(rt::Error("bad SOCKS reply"));
  if (!send_all(request.data(), request.size())) return done(rt::sys_error("send", errno));
  auto resp = recv_until(0);
  if (!resp) return done(resp.error());
  if (std::string_view(reinterpret_cast<const char*>(buf.data()), *resp).find("\r\n\r\nhello\n") == std::string_view::npos)
    return done(rt::Error("unexpected response"));
  return done({});
}

// Reads one HTTP response with a Content-Length body; returns the body size. The body is
// spot-checked against the server's pattern when `check` is set.
rt::Result<uint64_t> ReadResponse(rt::Stream& s, std::string& carry, bool check) {
  std::vector<uint8_t> buf(256 * 1024);
  while (carry.find("\r\n\r\n") == std::string::npos) {
    auto n = s.read(buf);
    if (!n) return rt::fail(n.error());
    carry.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  auto end = carry.find("\r\n\r\n");
  auto cl = carry.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return rt::fail(rt::Error("no Content-Length"));
  uint64_t len = std::strtoull(carry.c_str() + cl + 16, nullptr, 10);
  std::string rest = carry.substr(end + 4);
  carry.clear();
  uint64_t got = 0;
  auto take = [&](const uint8_t* p, size_t n) -> bool {
    size_t use = static_cast<size_t>(std::min<uint64_t>(n, len - got));
    if (check)
      for (size_t i = (4096 - got % 4096) % 4096; i < use; i += 4096)
        if (p[i] != netlab::PatternByte(got + i)) return false;
    got += use;
    if (use < n) carry.assign(reinterpret_cast<const char*>(p) + use, n - use);
    return true;
  };
  if (!take(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())) return rt::fail(rt::Error("corrupt body"));
  while (got < len) {
    auto n = s.read(buf);
    if (!n) return rt::fail(n.error());
    if (!take(buf.data(), *n)) return rt::fail(rt::Error("corrupt body"));
  }
  return got;
}

struct Rate {
  double Mbps;
  double CpuPerGb;
};

Rate Download(rt::Stream& s, uint64_t bytes) {
  auto t0 = Clock::now();
  double c0 = CpuSeconds();
  std::string req = "GET /bytes/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (!s.write(req)) Die("write request");
  std::string carry;
  auto got = ReadResponse(s, carry, true);
  if (!got || *got != bytes) Die("download: " + (got ? std::string("short") : got.error().message()));
  double gb = static_cast<double>(bytes) / 1e9;
  return {gb * 1e3 / SecondsSince(t0), (CpuSeconds() - c0) / gb};
}

// Waits (bounded) for the load program's line containing `needle` and returns the seconds
// it reports ("... in S s"); its own failure, or none in time, ends the benchmark.
double AwaitLoad(netlab::Process& p, const std::string& needle, std::chrono::seconds limit) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    if (auto line = p.WaitLine(needle, 200ms)) {
      auto at = line->rfind(" in ");
      return at == std::string::npos ? 0.0 : std::strtod(line->c_str() + at + 4, nullptr);
    }
    if (p.Output().find("error:") != std::string::npos || p.Wait(0ms)) Die("clients: " + p.Output());
  }
  Die("clients: no \"" + needle + "\" within " + std::to_string(limit.count()) + " s: " + p.Output());
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::puts("userspace_bench: needs root (network namespace and TUN device); skipped");
    return 0;
  }
  uint64_t bulk = 1ull << 30;
  int conns = 2000;
  if (argc > 1) bulk = std::strtoull(argv[1], nullptr, 10) << 20;
  if (argc > 2) conns = std::atoi(argv[2]);
  int rounds = 3;
  if (argc > 3) rounds = std::max(1, std::min(10, std::atoi(argv[3])));
  int in_flight = 512;  // connections the clients open at once
  if (argc > 4) in_flight = std::max(1, std::atoi(argv[4]));
  if (conns < 1) Die("connections: want a positive count, got \"" + std::string(argv[2]) + "\"");
  if (auto e = rt::raise_file_limit(); e) Die(e.message());
  // Each held connection is one descriptor here (the proxy's side), with room to spare for
  // the engine, the link and the servers.
  if (rlimit rl{}; getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(conns) + 1000)
    Die(std::to_string(conns) + " connections need " + std::to_string(conns + 1000) + " descriptors; this machine allows " +
        std::to_string(rl.rlim_cur));

  // The gateways' MTU; the device hands the kernel's TCP segments over in large pieces,
  // so that the figures are the engine's and not the fixture's per-packet reads.
  constexpr int mtu = 1400;
  auto link = netlab::TunLink::Create({.Subnet = 0, .Mtu = mtu, .Offload = true});
  if (!link) Die(link.error().message());
  auto& l = **link;
  // Two servers of the same kind. The one on port 80 (bulk) has a thread of its own, which
  // fills the socket beside the link's thread; the one on port 81 (small requests, one after
  // another) runs on the link's thread, so that a request the engine hands over is answered
  // on the same turn instead of by waking one more thread of the fixture per request.
  auto started = netlab::KernelServer::Start(l.Ns(), l.PeerIp() + ":80", netlab::KernelServer::Mode::Http);
  if (!started) Die(started.error().message());
  auto driven = netlab::KernelServer::StartDriven(l.Ns(), l.PeerIp() + ":81", netlab::KernelServer::Mode::Http);
  if (!driven) Die(driven.error().message());
  if (auto served = l.ServeOnPump(std::move(*driven)); !served) Die(served.error().message());

  userspace::Config cfg;
  cfg.Device = l.GetChannel();
  cfg.IP = l.EngineIp();
  cfg.PrefixLen = l.PrefixLen();
  cfg.MTU = mtu;
  cfg.SOCKSAddr = "127.0.0.1:0";
  cfg.HTTPAddr = "127.0.0.1:0";
  auto eng = userspace::Engine::New(cfg);
  if (!eng) Die(eng.error().message());
  auto& engine = **eng;
  if (auto e = engine.Start(rt::Context::background()); e) Die(e.message());
  const std::string socks = engine.SOCKSAddr(), http = engine.HTTPAddr();
  const std::array<uint8_t, 4> server{198, 18, 0, 1};
  std::this_thread::sleep_for(200ms);
  const long rss_idle = RssKiB();
  const size_t fd_idle = netlab::FdCount();
  const size_t threads_idle = netlab::ThreadCount();

  // (a) bulk
  {
    auto k = netlab::DialIn(l.Ns(), l.PeerIp() + ":80");
    if (!k) Die(k.error().message());
    Rate kernel = Download(**k, bulk);
    auto s = SocksDial(socks, server, 80);
    if (!s) Die("socks: " + s.error().message());
    Rate engine = Download(**s, bulk);
    std::printf("bulk download %llu MiB: engine via SOCKS5 %.0f MB/s (%.2f CPU s/GB), kernel only %.0f MB/s (%.2f CPU s/GB)\n",
                static_cast<unsigned long long>(bulk >> 20), engine.Mbps, engine.CpuPerGb, kernel.Mbps, kernel.CpuPerGb);
  }

  // (c) sequential requests through SOCKS5, one connection each, for about 3 s
  {
    int n = 0, failed = 0;
    std::vector<double> lat;  // ms per request, to tell steady cost from stalls
    lat.reserve(100000);
    auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    auto hp = rt::split_host_port(socks);
    if (!hp) Die(hp.error().message());
    sockaddr_in proxy{.sin_family = AF_INET,
                      .sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second))),
                      .sin_addr = {},
                      .sin_zero = {}};
    if (::inet_pton(AF_INET, hp->first.c_str(), &proxy.sin_addr) != 1) Die("proxy address " + socks);
    const uint8_t connect_req[13] = {5, 1, 0, 5, 1, 0, 1, server[0], server[1], server[2], server[3], 0, 81};
    const std::string_view request = "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::vector<uint8_t> buf(4096);
    while (SecondsSince(t0) < 3.0 && n < 100000) {
      auto tr = Clock::now();
      if (auto r = SocksRequestOnce(proxy, connect_req, request, buf); !r) {
        failed++;
        if (failed > 10) Die("sequential: " + r.error().message());
        continue;
      }
      lat.push_back(SecondsSince(tr) * 1000);
      n++;
    }
    const double cpu = CpuSeconds() - c0;
    std::printf("sequential requests via SOCKS5: %.0f requests/s (%d in %.1f s, %d failed), %.0f us CPU per request\n",
                n / SecondsSince(t0), n, SecondsSince(t0), failed, n ? cpu * 1e6 / n : 0.0);
    if (!lat.empty()) {
      std::sort(lat.begin(), lat.end());
      auto at = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))]; };
      std::printf("sequential requests via SOCKS5: ms per request p50 %.3f, p90 %.3f, p99 %.3f, max %.3f\n", at(0.5), at(0.9),
                  at(0.99), lat.back());
    }
  }
  // (c) keep-alive through the HTTP proxy
  {
    auto c = rt::dial_tcp(rt::Context::background(), http, 5s);
    if (!c) Die(c.error().message());
    std::string carry;
    const std::string req = "GET http://198.18.0.1:81/hello HTTP/1.1\r\nHost: 198.18.0.1:81\r\n\r\n";
    // One warm-up request, then 50 timed.
    if (!(*c)->write(req) || !ReadResponse(**c, carry, false)) Die("keep-alive warm-up");
    auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    for (int i = 0; i < 50; i++) {
      if (!(*c)->write(req)) Die("keep-alive write");
      if (auto r = ReadResponse(**c, carry, false); !r || *r != 6) Die("keep-alive read");
    }
    std::printf("keep-alive via HTTP proxy: %.3f ms per request (50 requests), %.0f us CPU per request\n",
                SecondsSince(t0) * 1000 / 50, (CpuSeconds() - c0) * 1e6 / 50);
  }

  // (b) + (d): many connections held open at once, then every one served; several rounds
  // (third argument, default 3), so that growth from one round to the next would show.
  netlab::TempDir dir("tw-bench");
  if (dir.GetPath().empty()) Die("no temporary directory");
  auto echo = netlab::Process::Start(
      {"ip", "netns", "exec", l.Ns().Name(), "python3", "-c", netlab::EchoServerPy, l.PeerIp(), "7"}, dir.File("echo.log"));
  if (!echo) Die("echo server: " + echo.error().message());
  if (!(*echo)->WaitLine("listening", 30s)) Die("echo server: " + (*echo)->Output());
  auto socks_hp = rt::split_host_port(socks);
  if (!socks_hp) Die(socks_hp.error().message());
  for (int round = 1; round <= rounds; round++) {
    const std::string go = dir.File("go" + std::to_string(round));
    auto clients = netlab::Process::Start({"python3", "-c", netlab::SocksClientsPy, socks_hp->first, socks_hp->second, l.PeerIp(),
                                           "7", std::to_string(conns), std::to_string(in_flight), "1", go},
                                          dir.File("clients" + std::to_string(round) + ".log"));
    if (!clients) Die("clients: " + clients.error().message());
    const double setup = AwaitLoad(**clients, "held " + std::to_string(conns) + " ", 240s);
    std::this_thread::sleep_for(500ms);
    const long rss_held = RssKiB();
    const size_t fd_held = netlab::FdCount();
    const size_t threads_held = netlab::ThreadCount();
    if (!std::ofstream(go)) Die("cannot write " + go);
    const double serve = AwaitLoad(**clients, "answered " + std::to_string(conns) + " ", 240s);
    if (auto st = (*clients)->Wait(60s); st != 0) Die("clients: " + (*clients)->Output());
    std::printf("round %d: %d concurrent connections via SOCKS5 (%d at a time): opened in %.2f s, %zu held by the proxy, all "
                "served in %.2f s\n",
                round, conns, in_flight, setup, fd_held - std::min(fd_held, fd_idle), serve);
    // Let the closes travel through the proxy, the engine and the kernel (bounded).
    auto t2 = Clock::now();
    // Up to 16 idle workers per proxy server, and its reaper, may stay.
    while (SecondsSince(t2) < 30 && (netlab::FdCount() > fd_idle || netlab::ThreadCount() > threads_idle + 2 * 17))
      std::this_thread::sleep_for(50ms);
    double drained = SecondsSince(t2);
    const long rss_after = RssKiB();
    malloc_trim(0);
    auto pcbs = userspace::CurrentStackCounts();
    std::printf("round %d: RSS idle %ld KiB, held %ld KiB (%.1f KiB per connection), after close %ld KiB (%ld KiB after malloc_trim)\n",
                round, rss_idle, rss_held, static_cast<double>(rss_held - rss_idle) / conns, rss_after, RssKiB());
    std::printf("round %d: descriptors idle %zu, held %zu, after close %zu (all closed %.2f s after the clients); "
                "stack pcbs: %zu TCP (TIME_WAIT included), %zu UDP; threads idle %zu, held %zu, after close %zu\n",
                round, fd_idle, fd_held, netlab::FdCount(), drained, pcbs.Tcp, pcbs.Udp, threads_idle, threads_held,
                netlab::ThreadCount());
  }
  engine.Close();
  return 0;
}
