// The engine against the kernel's TCP/IP stack behind a TUN device in a namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "pkg/rt/net.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/userspace/engine.hpp"
#include "pkg/userspace/stack.hpp"
#include "tools/netlab/netns.hpp"
#include "tests/support/files.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/servers.hpp"
#include "tools/netlab/socks_load.hpp"

using namespace std::chrono_literals;
using netlab::KernelServer;
using netlab::TunLink;
using userspace::Engine;

namespace {

struct Rig {
  std::unique_ptr<TunLink> Link;
  std::unique_ptr<userspace::Engine> Engine;
};

// A link in subnet `n` and a started engine on it (one listener on loopback).
Rig MakeRig(int n, std::vector<rt::IP> dns = {}) {
  Rig r;
  auto link = TunLink::Create({.Subnet = n});
  EXPECT_TRUE(link.has_value()) << link.error().message();
  if (!link) return r;
  r.Link = std::move(*link);
  userspace::Config cfg;
  cfg.Device = r.Link->GetChannel();
  cfg.IP = r.Link->EngineIp();
  cfg.PrefixLen = r.Link->PrefixLen();
  cfg.SOCKSAddr = "127.0.0.1:0";
  cfg.DNS = std::move(dns);
  auto e = Engine::New(cfg);
  EXPECT_TRUE(e.has_value()) << e.error().message();
  if (!e) return r;
  r.Engine = std::move(*e);
  auto err = r.Engine->Start(rt::Context::background());
  EXPECT_FALSE(err) << err.message();
  return r;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

rt::Result<std::string> ReadAll(rt::Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      if (rt::is(n.error(), rt::ErrEOF)) return out;
      return rt::fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Echoes `data` through `s` with a concurrent writer; true when every byte came back.
bool EchoRoundTrip(rt::Stream& s, const std::vector<uint8_t>& data) {
  auto writer = std::async(std::launch::async, [&] { return s.write(data).has_value(); });
  std::vector<uint8_t> got(data.size());
  auto r = rt::read_full(s, got);
  return writer.get() && r.has_value() && got == data;
}

// A SOCKS5 CONNECT to 198.18.n.1:port through the engine's SOCKS listener; the request is
// sent now and its answer read later by SocksAnswered, so that many can be on their way.
std::unique_ptr<rt::FdStream> SocksRequest(Engine& e, int subnet, uint16_t port) {
  auto c = rt::dial_tcp(rt::Context::background(), e.SOCKSAddr(), 10s);
  if (!c) return nullptr;
  const uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, 198, 18, static_cast<uint8_t>(subnet), 1,
                           static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (!(*c)->write(rt::CBytes(req, sizeof req))) return nullptr;
  return std::move(*c);
}

bool SocksAnswered(rt::FdStream& c) {
  uint8_t rep[12];
  c.set_read_deadline(rt::Clock::now() + 120s);
  bool ok = rt::read_full(c, rep).has_value() && rep[1] == 0 && rep[3] == 0;
  c.set_read_deadline(std::nullopt);
  return ok;
}

}  // namespace

// A proxied connection writes to the stack while it waits for the stack's next bytes, and
// the other way round: several such connections at once, each far larger than the
// stack's send buffer and receive window.
TEST(EngineProxy, BridgesMoveBothDirectionsAtOnce) {
  TW_SKIP_UNLESS_ROOT();
  auto rig = MakeRig(0);
  ASSERT_TRUE(rig.Engine);
  auto srv = KernelServer::Start(rig.Link->Ns(), rig.Link->PeerIp() + ":7", KernelServer::Mode::Echo);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  std::vector<std::future<bool>> runs;
  for (unsigned i = 0; i < 4; i++)
    runs.push_back(std::async(std::launch::async, [&, i] {
      auto c = SocksRequest(*rig.Engine, 0, 7);
      if (!c || !SocksAnswered(*c)) return false;
      c->set_deadline(rt::Clock::now() + 60s);  // a stalled direction fails instead of hanging
      return EchoRoundTrip(*c, RandomBytes(3 << 20, i));
    }));
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

// Ten thousand proxied connections held at once, each served, on a fixed set of threads.
TEST(EngineScale, TenThousandProxiedConnectionsEachAnswer) {
  TW_SKIP_UNLESS_ROOT();
  ASSERT_TRUE(rt::raise_file_limit().ok());
  // The proxy's side of every connection is a descriptor of this process, and so is every
  // client's in the clients' process.
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 11000) GTEST_SKIP() << "needs 11000 descriptors; this machine allows " << rl.rlim_cur;
  auto rig = MakeRig(0);
  ASSERT_TRUE(rig.Engine);
  testsupport::TempDir dir;
  const std::string server_log = dir.File("server.log"), clients_log = dir.File("clients.log");
  auto server = netlab::Process::Start({"ip", "netns", "exec", rig.Link->Ns().Name(), "python3", "-c", netlab::EchoServerPy,
                                        rig.Link->PeerIp(), "7"},
                                       server_log);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE((*server)->WaitLine("listening", 30s)) << (*server)->Output();
  const size_t threads_idle = netlab::ThreadCount(), fds_idle = netlab::FdCount();

  auto socks = rt::split_host_port(rig.Engine->SOCKSAddr());
  ASSERT_TRUE(socks.has_value());
  // Connections open in batches: a burst of ten thousand SYNs at once is what a TUN queue
  // drops.
  auto clients = netlab::Process::Start({"python3", "-c", netlab::SocksClientsPy, socks->first, socks->second,
                                         rig.Link->PeerIp(), "7", "10000", "250", "1"},
                                        clients_log);
  ASSERT_TRUE(clients.has_value()) << clients.error().message();
  ASSERT_TRUE((*clients)->WaitLine("held 10000", 240s)) << (*clients)->Output();
  EXPECT_GE(netlab::FdCount(), fds_idle + 10000) << "every connection is held by the proxy";
  EXPECT_LE(netlab::ThreadCount(), threads_idle + 2) << "threads must not grow with connections";
  ASSERT_TRUE((*clients)->WaitLine("answered 10000", 120s)) << (*clients)->Output();
  EXPECT_EQ((*clients)->Wait(60s), 0) << (*clients)->Output();

  for (int i = 0; i < 600 && netlab::FdCount() != fds_idle; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(netlab::FdCount(), fds_idle) << "the proxy's side of every connection is closed";

  // The proxy closed first, so its connections linger in the stack; later dials (every
  // 64th looks) drop all but the newest TimeWaitCap of them, and still connect.
  size_t lingering = userspace::CurrentStackCounts().Tcp;
  for (int round = 0; round < 20 && lingering > userspace::TimeWaitCap + 128; round++) {
    for (int i = 0; i < 64; i++) {
      auto s = rig.Engine->DialHostPort(rt::Context::background(), rig.Link->PeerIp(), 7);
      ASSERT_TRUE(s.has_value()) << s.error().message();
    }
    lingering = userspace::CurrentStackCounts().Tcp;
  }
  EXPECT_LE(lingering, userspace::TimeWaitCap + 128);
  rig.Engine->Close();
  EXPECT_EQ(userspace::CurrentStackCounts().Tcp, 0u);
}

TEST(EngineDial, EchoThroughTheKernel) {
  TW_SKIP_UNLESS_ROOT();
  auto rig = MakeRig(0);
  ASSERT_TRUE(rig.Engine);
  auto srv = KernelServer::Start(rig.Link->Ns(), rig.Link->PeerIp() + ":7", KernelServer::Mode::Echo);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();

  auto s = rig.Engine->DialHostPort(rt::Context::background(), rig.Link->PeerIp(), 7);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->remote_address(), rig.Link->PeerIp() + ":7");
  EXPECT_EQ((*s)->local_address().rfind(rig.Link->EngineIpText() + ":", 0), 0u) << (*s)->local_address();

  // Small messages one at a time (each must go out without waiting for more), then a bulk
  // transfer larger than both windows in both directions at once.
  for (int i = 0; i < 50; i++) {
    std::string m = "ping " + std::to_string(i);
    ASSERT_TRUE((*s)->write(m).has_value());
    std::string got(m.size(), '\0');
    ASSERT_TRUE(rt::read_full(**s, rt::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())).has_value());
    EXPECT_EQ(got, m);
  }
  EXPECT_TRUE(EchoRoundTrip(**s, RandomBytes(3 << 20, 1)));

  // Deadlines: a read with nothing to read times out and the stream stays usable.
  (*s)->set_read_deadline(rt::Clock::now() + 100ms);
  uint8_t b;
  auto r = (*s)->read(rt::Bytes(&b, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), rt::ErrTimeout));
  (*s)->set_read_deadline(std::nullopt);
  EXPECT_TRUE(EchoRoundTrip(**s, {1, 2, 3}));

  // DialContext takes host:port text with a service name.
  auto refused = rig.Engine->DialContext(rt::Context::background(), "tcp", rig.Link->PeerIp() + ":http");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dial tcp " + rig.Link->PeerIp() + ":80: connection refused");
  EXPECT_FALSE(rig.Engine->DialContext(rt::Context::background(), "tcp", "no-port").has_value());

  (*s)->close();
  auto w = (*s)->write(std::string("x"));
  EXPECT_FALSE(w.has_value());
  rig.Engine->Close();
}

TEST(EngineDial, FetchesAFileFromARealHttpServer) {
  TW_SKIP_UNLESS_ROOT();
  auto rig = MakeRig(0);
  ASSERT_TRUE(rig.Engine);
  auto dir = std::filesystem::temp_directory_path() / ("tw-http-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto body = RandomBytes(3'000'000, 7);
  std::ofstream(dir / "blob.bin", std::ios::binary).write(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));

  auto py = netlab::Process::Start({"ip", "netns", "exec", rig.Link->Ns().Name(), "python3", "-m", "http.server", "8000",
                                         "--bind", rig.Link->PeerIp(), "--directory", dir.string()});
  ASSERT_TRUE(py.has_value()) << py.error().message();
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {  // up to 10 s for the interpreter to start
    up = netlab::DialIn(rig.Link->Ns(), rig.Link->PeerIp() + ":8000").has_value();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "python http.server did not start";

  auto s = rig.Engine->DialHostPort(rt::Context::background(), rig.Link->PeerIp(), 8000);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE((*s)->write(std::string("GET /blob.bin HTTP/1.0\r\nHost: x\r\n\r\n")).has_value());
  auto resp = ReadAll(**s);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto split = resp->find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(resp->rfind("HTTP/1.0 200", 0), 0u) << resp->substr(0, 100);
  std::string got = resp->substr(split + 4);
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), reinterpret_cast<const char*>(body.data())));
  rig.Engine->Close();
  std::filesystem::remove_all(dir);
}

TEST(EngineDial, TwoEnginesEachReachTheirOwnNamespace) {
  TW_SKIP_UNLESS_ROOT();
  // The same remote address in both namespaces, with different servers behind it.
  auto a = MakeRig(1);
  auto b = MakeRig(2);
  ASSERT_TRUE(a.Engine && b.Engine);
  for (auto* r : {&a, &b}) ASSERT_TRUE(r->Link->Ns().Ip({"addr", "add", "198.19.0.10/32", "dev", "lo"}).has_value());
  auto http = KernelServer::Start(a.Link->Ns(), "198.19.0.10:80", KernelServer::Mode::Http);
  auto echo = KernelServer::Start(b.Link->Ns(), "198.19.0.10:80", KernelServer::Mode::Echo);
  ASSERT_TRUE(http && echo);

  constexpr uint64_t n = 4'000'000;
  auto via_a = std::async(std::launch::async, [&]() -> std::string {
    auto s = a.Engine->DialHostPort(rt::Context::background(), "198.19.0.10", 80);
    if (!s) return s.error().message();
    if (!(*s)->write(std::string("GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nConnection: close\r\n\r\n"))) return "write";
    auto resp = ReadAll(**s);
    if (!resp) return resp.error().message();
    auto split = resp->find("\r\n\r\n");
    if (split == std::string::npos || resp->size() - split - 4 != n) return "short response";
    for (uint64_t i = 0; i < n; i++)
      if (static_cast<uint8_t>((*resp)[split + 4 + i]) != netlab::PatternByte(i)) return "corrupt at " + std::to_string(i);
    return "ok";
  });
  auto via_b = std::async(std::launch::async, [&]() -> std::string {
    auto s = b.Engine->DialHostPort(rt::Context::background(), "198.19.0.10", 80);
    if (!s) return s.error().message();
    return EchoRoundTrip(**s, RandomBytes(3'000'000, 3)) ? "ok" : "echo mismatch";
  });
  EXPECT_EQ(via_a.get(), "ok");
  EXPECT_EQ(via_b.get(), "ok");
  EXPECT_EQ(http.value()->Accepted(), 1u);
  EXPECT_EQ(echo.value()->Accepted(), 1u);
  a.Engine->Close();
  b.Engine->Close();
}

TEST(EngineClose, PromptWithLiveConnectionsAndABlockedDial) {
  TW_SKIP_UNLESS_ROOT();
  auto rig = MakeRig(0);
  ASSERT_TRUE(rig.Engine);
  auto srv = KernelServer::Start(rig.Link->Ns(), rig.Link->PeerIp() + ":7", KernelServer::Mode::Echo);
  ASSERT_TRUE(srv.has_value());

  std::vector<rt::StreamPtr> live;
  for (int i = 0; i < 3; i++) {
    auto s = rig.Engine->DialHostPort(rt::Context::background(), rig.Link->PeerIp(), 7);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(EchoRoundTrip(**s, {1, 2, 3}));
    live.push_back(std::move(*s));
  }
  // A reader waiting for data that never comes, and a dial to an address nobody answers
  // (the kernel side drops it: no forwarding in the namespace).
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b;
    return live[0]->read(rt::Bytes(&b, 1));
  });
  auto dial = std::async(std::launch::async, [&] { return rig.Engine->DialHostPort(rt::Context::background(), "198.18.0.99", 80); });
  std::this_thread::sleep_for(300ms);

  auto t0 = rt::Clock::now();
  rig.Engine->Close();
  auto took = rt::Clock::now() - t0;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(rig.Link->GetChannel()->Closed());
  ASSERT_EQ(dial.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(dial.get().has_value());
  ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  for (auto& s : live) EXPECT_FALSE(s->write(std::string("late")).has_value());
  live.clear();
  // Nothing of the engine is left in the stack, and new dials fail at once.
  auto n = userspace::CurrentStackCounts();
  EXPECT_EQ(n.Tcp, 0u);
  EXPECT_EQ(n.Udp, 0u);
  EXPECT_EQ(n.Netifs, 0u);
  EXPECT_FALSE(rig.Engine->DialHostPort(rt::Context::background(), rig.Link->PeerIp(), 7).has_value());
}

TEST(EngineClose, LeavesNoThreadsDescriptorsOrPcbs) {
  TW_SKIP_UNLESS_ROOT();
  ASSERT_TRUE(rt::raise_file_limit().ok());
  auto link = TunLink::Create({.Subnet = 0});
  ASSERT_TRUE(link.has_value()) << link.error().message();
  auto srv = KernelServer::Start((*link)->Ns(), (*link)->PeerIp() + ":7", KernelServer::Mode::Echo);
  auto dns = netlab::DnsServer::Start((*link)->Ns(), (*link)->PeerIp());
  ASSERT_TRUE(srv && dns);
  (*dns)->Add("echo.test", {198, 18, 0, 1});
  // A process-wide helper that outlives any engine: the stack's thread. (The contexts'
  // deadline timer keeps a thread only while a deadline is pending.)
  userspace::EnsureStack();
  const size_t threads0 = netlab::ThreadCount(), fds0 = netlab::FdCount();

  for (int round = 0; round < 2; round++) {
    userspace::Config cfg;
    cfg.Device = round == 0 ? (*link)->GetChannel() : std::make_shared<device::Channel>();
    cfg.IP = (*link)->EngineIp();
    cfg.PrefixLen = 24;
    cfg.SOCKSAddr = "127.0.0.1:0";
    cfg.HTTPAddr = "127.0.0.1:0";
    cfg.DNS = {rt::IP::v4({198, 18, 0, 1})};
    auto e = Engine::New(cfg);
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE((*e)->Start(rt::Context::background()));
    if (round == 0) {
      std::vector<rt::StreamPtr> conns;
      for (int i = 0; i < 20; i++) {
        auto s = (*e)->DialHostPort(rt::Context::background(), "echo.test", 7);
        ASSERT_TRUE(s.has_value()) << s.error().message();
        conns.push_back(std::move(*s));
      }
      for (auto& s : conns) ASSERT_TRUE(EchoRoundTrip(*s, RandomBytes(10000, 5)));
      // Half closed by us (they linger in the stack), half left open for Close to abort.
      for (size_t i = 0; i < conns.size(); i += 2) conns[i]->close();
      // And one connection through the SOCKS listener, left open.
      auto c = rt::dial_tcp(rt::Context::background(), (*e)->SOCKSAddr());
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE((*c)->write(std::string("\x05\x01\x00\x05\x01\x00\x01\xc6\x12\x00\x01\x00\x07", 13)).has_value());
      uint8_t rep[12];
      ASSERT_TRUE(rt::read_full(**c, rep).has_value());
      EXPECT_EQ(rep[3], 0) << "SOCKS CONNECT through the engine";
      (*e)->Close();
      (*link)->JoinPumps();
    } else {
      (*e)->Close();
    }
  }
  // Threads that were just joined and the kernel server's own bookkeeping of the FINs we
  // sent can lag a moment behind; give them a bounded while before judging.
  auto settled = [&] {
    return netlab::ThreadCount() == threads0 - 2 && netlab::FdCount() == fds0 + (*srv)->OpenConnections();
  };
  for (int i = 0; i < 150 && !settled(); i++) std::this_thread::sleep_for(100ms);
  // The link's two pumps ended with its channel.
  EXPECT_EQ(netlab::ThreadCount(), threads0 - 2);
  // The kernel-side server may still hold the connections Close aborted: a reset that left
  // before the link went down arrives, the others had no tunnel left to travel through, and
  // which is which is a race. Everything on our side is gone either way.
  EXPECT_EQ(netlab::FdCount(), fds0 + (*srv)->OpenConnections());
  EXPECT_LE((*srv)->OpenConnections(), 11u) << "at most 10 aborted by Close and 1 proxied";
  auto n = userspace::CurrentStackCounts();
  EXPECT_EQ(n.Tcp, 0u);
  EXPECT_EQ(n.Udp, 0u);
  EXPECT_EQ(n.Netifs, 0u);
}
