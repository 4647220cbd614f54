// The engine on its own: configuration, the inbound filter, listeners and log lines. The
// tunnel side is a bare packet channel; the stack answers pings, which makes the inbound
// path observable without any device.
#include "tests/support/logs.hpp"
#include "tests/support/wait.hpp"
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "pkg/rt/chan.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/userspace/engine.hpp"
#include "pkg/userspace/listen.hpp"
#include "pkg/userspace/stack.hpp"
#include "tools/netlab/netns.hpp"
#include "tests/support/root.hpp"

using namespace std::chrono_literals;
using userspace::Config;
using userspace::Engine;

namespace {

// Computes the IPv4 header and ICMP checksum. It adds big-endian 16-bit words, folds the carries
// back in, and returns the one's complement. For the bytes {0x00,0x01,0xFF,0xFF} the sum is
// 0x0001+0xFFFF=0x10000, which folds to 0x0001 and is returned as 0xFFFE.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd final byte counts as the high half of a word whose low half is zero. For n=3 the last
  // byte b adds b<<8.
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An IPv4 ICMP echo request src -> dst carrying `seq`.
device::Packet EchoRequest(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t seq) {
  // The packet is 36 bytes: a 20-byte IPv4 header, an 8-byte ICMP header and an 8-byte payload.
  // Every byte starts at zero, so all fields not set below stay zero.
  device::Packet p(28 + 8, 0);
  // 0x45 means version 4 with a header length of 5 words, which is 20 bytes.
  p[0] = 0x45;
  // Only the low byte of the total length is written. Byte 2 stays zero, which is correct because
  // 36 fits in one byte.
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // The header checksum is computed while bytes 10–11 are still zero. It is then stored high byte
  // first.
  uint16_t c = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = 0x12, icmp[5] = 0x34;
  // The sequence number sits at ICMP offsets 6–7, which are packet bytes 26–27. That is why the
  // tests read the reply's sequence from at(26) and at(27).
  icmp[6] = static_cast<uint8_t>(seq >> 8), icmp[7] = static_cast<uint8_t>(seq);
  std::memcpy(icmp + 8, "tarnwick", 8);
  // The ICMP checksum covers the 8-byte ICMP header plus the 8-byte payload. It is computed while
  // its own field is zero.
  c = Checksum(icmp, 16);
  icmp[2] = static_cast<uint8_t>(c >> 8), icmp[3] = static_cast<uint8_t>(c);
  return p;
}

// Collects what an engine sends into its channel.
class Tap {
 public:
  // The reader thread pulls batches of up to 64 packets from the tunnel side and moves each into
  // got_. When ReadPackets returns false it closes got_, so later calls to Next stop waiting.
  explicit Tap(std::shared_ptr<device::Channel> ch) : ch_(std::move(ch)), th_([this] {
    std::vector<device::Packet> batch;
    while (ch_->TunnelSide().ReadPackets(rt::Context::background(), batch, 64)) {
      for (auto& p : batch) got_.send(std::move(p));
      batch.clear();
    }
    got_.close();
  }) {}
  // The channel is closed before join so that the reader loop can leave ReadPackets. Because Tap
  // closes the channel it was given, it also closes the engine's device.
  ~Tap() {
    ch_->Close();
    th_.join();
  }
  // Returns an empty optional when no packet arrives before the deadline.
  std::optional<device::Packet> Next(rt::Duration wait) { return got_.recv_until(rt::Clock::now() + wait); }

 private:
  std::shared_ptr<device::Channel> ch_;
  rt::Chan<device::Packet> got_{1024};
  // th_ is declared last, so ch_ and got_ are built before the thread that uses them starts.
  std::thread th_;
};

using Logs = testsupport::LogRecorder;

// Each call makes a fresh channel with a /24 prefix and a SOCKS address on port 0, so the system
// picks a free port. Callers keep cfg.Device to write into the engine's tunnel side.
Config BaseConfig(std::array<uint8_t, 4> ip) {
  Config c;
  c.Device = std::make_shared<device::Channel>();
  c.IP = rt::IP::v4(ip);
  c.PrefixLen = 24;
  c.SOCKSAddr = "127.0.0.1:0";
  return c;
}

uint16_t PortOf(const std::string& hostport) {
  auto hp = rt::split_host_port(hostport);
  return hp ? static_cast<uint16_t>(std::stoi(hp->second)) : 0;
}

}  // namespace

TEST(EngineNew, ValidatesAndNormalisesTheConfiguration) {
  struct Case {
    const char* Name;
    bool Device;
    std::optional<rt::IP> Ip;
    int Prefix, Mtu;
    const char* Err;  // nullptr: accepted
    int WantPrefix, WantMtu;
  };
  const auto v4 = rt::IP::parse("10.1.2.3");
  const auto mapped = rt::IP::parse("::ffff:10.1.2.3");
  const auto v6 = rt::IP::parse("fd00::1");
  // The table shows that prefixes 0 and 33 become 32, and that MTU 0 or -1 becomes 1500. It also
  // shows that an IPv4-mapped IPv6 address counts as IPv4 and keeps its own prefix and MTU.
  const Case cases[] = {
      {"no device", false, v4, 24, 1400, "userspace: Device is required", 0, 0},
      {"plain IPv4", true, v4, 24, 1400, nullptr, 24, 1400},
      {"IPv4-mapped", true, mapped, 16, 9000, nullptr, 16, 9000},
      {"IPv6", true, v6, 64, 1500, "userspace: an IPv4 address is required", 0, 0},
      {"no address", true, std::nullopt, 24, 1500, "userspace: an IPv4 address is required", 0, 0},
      {"prefix 0 and MTU 0", true, v4, 0, 0, nullptr, 32, 1500},
      {"prefix 33 and negative MTU", true, v4, 33, -1, nullptr, 32, 1500},
      {"prefix 32 and 1", true, v4, 1, 576, nullptr, 1, 576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Config cfg;
    // Without this line Device stays null, which is the "no device" case.
    if (c.Device) cfg.Device = std::make_shared<device::Channel>();
    cfg.IP = c.Ip;
    cfg.PrefixLen = c.Prefix;
    cfg.MTU = c.Mtu;
    auto e = Engine::New(cfg);
    if (c.Err) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message(), c.Err);
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ((*e)->GetConfig().PrefixLen, c.WantPrefix);
    EXPECT_EQ((*e)->GetConfig().MTU, c.WantMtu);
    EXPECT_EQ((*e)->SOCKSAddr(), "");  // New opens nothing
    // The channel is still open after New. Close alone closes it, even though Start was never
    // called.
    EXPECT_FALSE(cfg.Device->Closed());
    (*e)->Close();
    EXPECT_TRUE(cfg.Device->Closed());
  }
}

TEST(EngineInbound, ClassifiesByVersionAndDestination) {
  const auto own = rt::IP::v4({198, 18, 0, 2});
  // Builds a zeroed 20-byte header with the given leading bytes and the destination address at
  // offsets 16–19. Only these bytes matter to ClassifyInbound in this table.
  auto pkt = [](std::initializer_list<uint8_t> head, std::array<uint8_t, 4> dst) {
    device::Packet p(20, 0);
    std::copy(head.begin(), head.end(), p.begin());
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
  };
  using userspace::Inbound;
  struct Case {
    const char* Name;
    device::Packet P;
    Inbound Want;
  } cases[] = {
      {"IPv4 for us", pkt({0x45}, {198, 18, 0, 2}), Inbound::IPv4},
      {"IPv4 with options for us", pkt({0x46}, {198, 18, 0, 2}), Inbound::IPv4},
      {"IPv4 for a neighbour", pkt({0x45}, {198, 18, 0, 3}), Inbound::NotOurs},
      {"IPv4 header cut short", device::Packet{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 1, 0, 0, 1, 1, 1, 1, 198, 18, 0}, Inbound::NotOurs},
      {"IPv6", pkt({0x60}, {198, 18, 0, 2}), Inbound::NotOurs},
      {"version 0", pkt({0x00}, {198, 18, 0, 2}), Inbound::BadVersion},
      {"version 15", pkt({0xF5}, {198, 18, 0, 2}), Inbound::BadVersion},
      {"empty", device::Packet{}, Inbound::BadVersion},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(userspace::ClassifyInbound(c.P, own), c.Want);
  }
}

TEST(EngineInbound, AnswersOnlyPacketsForItsOwnAddress) {
  auto cfg = BaseConfig({198, 18, 5, 2});
  auto dev = cfg.Device;
  auto e = Engine::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  // Start returns an error value that converts to false on success.
  ASSERT_FALSE((*e)->Start(rt::Context::background()));
  Tap tap(dev);

  const std::array<uint8_t, 4> peer{198, 18, 5, 1};
  // Dropped: another address in our subnet, an IPv6 packet, a bad version nibble, a packet
  // longer than any IP packet (cut to 65535 bytes, then dropped as not ours).
  ASSERT_TRUE(dev->Write(EchoRequest(peer, {198, 18, 5, 77}, 1)));
  // A 40-byte buffer whose version nibble is 6.
  device::Packet v6(40, 0);
  v6[0] = 0x60;
  ASSERT_TRUE(dev->Write(v6));
  // 28 zero bytes have version 0, so the engine drops them as a bad version.
  ASSERT_TRUE(dev->Write(device::Packet(28, 0)));
  ASSERT_TRUE(dev->Write(device::Packet(70000, 0x45)));
  ASSERT_TRUE(dev->Write(device::Packet{}));
  // Answered: a ping for our own address.
  ASSERT_TRUE(dev->Write(EchoRequest(peer, {198, 18, 5, 2}, 7)));

  // The ping for our own address is written last. Its reply therefore also shows that nothing
  // written earlier produced output ahead of it.
  auto reply = tap.Next(3s);
  ASSERT_TRUE(reply.has_value()) << "no answer to a ping for our address";
  ASSERT_GE(reply->size(), 28u);
  EXPECT_EQ(reply->at(0) >> 4, 4);
  EXPECT_EQ(reply->at(20), 0) << "echo reply";
  EXPECT_EQ(reply->at(27), 7) << "the reply answers the ping for our address";
  // Bytes 16–19 of the reply are its destination, which must be the peer that sent the ping.
  EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 16, reply->begin() + 20), std::vector<uint8_t>(peer.begin(), peer.end()));
  // No packet may come out for the dropped inputs, not even an ICMP error.
  EXPECT_FALSE(tap.Next(300ms).has_value()) << "nothing else may come out";
  (*e)->Close();
}

TEST(EngineInbound, NeverForwardsBetweenEnginesInOneProcess) {
  auto ca = BaseConfig({198, 18, 6, 2});
  auto cb = BaseConfig({198, 18, 7, 2});
  auto a = Engine::New(ca);
  auto b = Engine::New(cb);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->Start(rt::Context::background()));
  ASSERT_FALSE((*b)->Start(rt::Context::background()));
  // Each Tap reads one engine's channel, so anything that crosses between the engines would show
  // up in the other Tap.
  Tap tap_a(ca.Device), tap_b(cb.Device);

  const std::array<uint8_t, 4> peer{198, 18, 6, 1};
  // Through A: to B's address and to B's subnet. The stack would forward both (or answer
  // for B's address); neither may reach B's tunnel, nor come back out of A.
  ASSERT_TRUE(ca.Device->Write(EchoRequest(peer, {198, 18, 7, 2}, 1)));
  ASSERT_TRUE(ca.Device->Write(EchoRequest(peer, {198, 18, 7, 9}, 2)));
  // The ping for A's own address, with sequence 3, marks the end of the test. Its reply must be
  // the first and only packet out of A.
  ASSERT_TRUE(ca.Device->Write(EchoRequest(peer, {198, 18, 6, 2}, 3)));
  auto r = tap_a.Next(3s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(27), 3);
  EXPECT_FALSE(tap_a.Next(300ms).has_value());
  // B's tunnel side receives nothing from what was written into A.
  EXPECT_FALSE(tap_b.Next(100ms).has_value());
  (*a)->Close();
  (*b)->Close();
}

// What the stack would not send again (here echo replies; also pure ACKs, resets and
// datagrams) is never refused: it waits on top of a full channel, up to a bound, and
// leaves in order once the channel drains. Beyond the bound it is lost, counted, and the
// loss is reported when the engine closes.
TEST(EngineOutbound, WhatTheStackWillNotResendOverflowsInOrderAndItsLossIsReported) {
  auto cfg = BaseConfig({198, 18, 8, 2});
  auto dev = cfg.Device;
  Logs logs;
  cfg.Logf = logs.Sink();
  auto e = Engine::New(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_FALSE((*e)->Start(rt::Context::background()));

  // Nobody reads the channel yet: it takes its capacity, the overflow the rest but 20.
  const size_t held = device::Channel::DefaultCapacity + userspace::Netif::ControlOverflow;
  const size_t sent = held + 20;
  // No Tap reads yet, so every echo reply piles onto the channel, then onto the overflow, and
  // finally is dropped.
  for (size_t i = 0; i < sent; i++)
    ASSERT_TRUE(dev->Write(EchoRequest({198, 18, 8, 1}, {198, 18, 8, 2}, static_cast<uint16_t>(i))));
  // Eventually polls until the drop counter reaches 20, or fails after 10s.
  ASSERT_TRUE(testsupport::Eventually([&] { return (*e)->OutboundDrops() == 20; }, 10s)) << (*e)->OutboundDrops();
  EXPECT_EQ((*e)->OutboundHeld(), 0u);

  // Reading starts only now, so the channel and the overflow drain into the Tap.
  Tap tap(dev);
  for (size_t i = 0; i < held; i++) {
    auto r = tap.Next(5s);
    ASSERT_TRUE(r.has_value()) << "reply " << i;
    // Replies must carry sequences 0 through held-1 in that order. This shows that the first held
    // replies were kept in order and the last 20 were lost.
    ASSERT_EQ((r->at(26) << 8 | r->at(27)), static_cast<int>(i));
  }
  EXPECT_FALSE(tap.Next(200ms).has_value());
  (*e)->Close();
  // The loss is logged by Close, so this check comes after Close.
  EXPECT_TRUE(logs.Has("userspace: 20 packet(s) from the stack were lost on the way to the tunnel")) << logs.All();
}

TEST(EngineLifecycle, CloseWithoutStartOrAfterFailedStart) {
  // Without Start: the pumps never ran; Close still closes the channel and is repeatable.
  {
    auto cfg = BaseConfig({10, 0, 0, 2});
    auto e = Engine::New(cfg);
    ASSERT_TRUE(e.has_value());
    // Close returns a false error value when it succeeds, and a second call also succeeds.
    EXPECT_FALSE((*e)->Close());
    EXPECT_FALSE((*e)->Close());
    EXPECT_TRUE(cfg.Device->Closed());
  }
  // busy keeps a port bound so that a Start using that address fails.
  auto busy = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  const std::string taken = (*busy)->address();
  // SOCKS address taken.
  {
    auto cfg = BaseConfig({10, 0, 0, 2});
    cfg.SOCKSAddr = taken;
    auto e = Engine::New(cfg);
    ASSERT_TRUE(e.has_value());
    auto err = (*e)->Start(rt::Context::background());
    ASSERT_TRUE(err);
    // rfind(prefix, 0) == 0 checks that the message starts with the prefix. The text that follows
    // is the socket error.
    EXPECT_EQ(err.message().rfind("userspace: listen SOCKS " + taken + ": ", 0), 0u) << err.message();
    // After a failed Start no SOCKS address is reported.
    EXPECT_EQ((*e)->SOCKSAddr(), "");
    EXPECT_FALSE((*e)->Close());
    EXPECT_TRUE(cfg.Device->Closed());
  }
  // HTTP address taken: the SOCKS listener opened before it is closed again.
  {
    // Binds a free port and releases it at once, so the SOCKS listener can take that port next.
    auto free = rt::TcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(free.has_value());
    std::string socks = (*free)->address();
    free->reset();
    auto cfg = BaseConfig({10, 0, 0, 2});
    cfg.SOCKSAddr = socks;
    cfg.HTTPAddr = taken;
    auto e = Engine::New(cfg);
    ASSERT_TRUE(e.has_value());
    auto err = (*e)->Start(rt::Context::background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("userspace: listen HTTP " + taken + ": ", 0), 0u) << err.message();
    // Binding the SOCKS address again succeeds only if the failed Start closed the listener it had
    // already opened.
    EXPECT_TRUE(rt::TcpListener::listen(socks).has_value()) << "SOCKS listener left open";
    (*e)->Close();
  }
}

TEST(EngineListen, ListenRetryMovesOnAndFallsBackToAnyPort) {
  auto busy = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy.has_value());
  // p is a port held by busy for the whole test.
  const uint16_t p = PortOf((*busy)->address());

  // Port zero: one listener, its actual address.
  auto any = userspace::ListenRetry("tcp", "127.0.0.1:0", 20);
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_NE(PortOf(any->Addr), 0);
  EXPECT_EQ(any->Addr, any->Ln->address());

  // A taken port: one of the next ones, reported as the address text that was tried.
  auto next = userspace::ListenRetry("tcp", "127.0.0.1:" + std::to_string(p), 20);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // Starting at the taken port p with 20 attempts, the result lies strictly between p and p+20.
  EXPECT_GT(PortOf(next->Addr), p);
  EXPECT_LT(PortOf(next->Addr), p + 20);
  EXPECT_EQ(next->Addr, next->Ln->address());

  // Every port tried is taken: any free port.
  auto last = userspace::ListenRetry("tcp", "127.0.0.1:" + std::to_string(p), 1);
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(PortOf(last->Addr), p);

  // Not a usable address at all.
  EXPECT_FALSE(userspace::ListenRetry("tcp", "127.0.0.1", 20).has_value());
  EXPECT_FALSE(userspace::ListenRetry("tcp", "192.0.2.1:80", 3).has_value());
}

// Everything that opens fixed ports runs in a namespace of its own.
TEST(EngineStart, ListenersAndLogLines) {
  TW_SKIP_UNLESS_ROOT();
  // The namespace has its own loopback, so the fixed ports 1080, 8080 and 7000 cannot clash with
  // the host.
  auto ns = netlab::NetNS::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().message();

  struct Case {
    const char* Name;
    std::string Socks, Http, Route;
    std::vector<std::string> Match;
    std::string Fallback;
    std::vector<rt::IP> Dns;
    std::string WantSocks, WantHttp, WantRoute;
    std::vector<std::string> WantLogs;
    std::vector<std::string> AbsentPrefixes;
  };
  // When both SOCKS and HTTP addresses are empty they default to 1080 and 8080. When only SOCKS is
  // given, HTTP stays off. An empty route address opens no routed proxy, and an empty DNS list
  // logs no resolving line. A bad rule or fallback disables only the routed proxy, and Start still
  // succeeds.
  const std::vector<Case> cases = {
      {"defaults", "", "", "", {}, "", {}, "127.0.0.1:1080", "127.0.0.1:8080", "",
       {"userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:1080", "userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:8080"},
       {"userspace: resolving", "userspace: routed"}},
      {"only SOCKS", "127.0.0.1:1090", "", "", {}, "", {*rt::IP::parse("10.1.1.1"), *rt::IP::parse("fd00::53"), *rt::IP::parse("10.1.1.2")},
       "127.0.0.1:1090", "", "",
       {"userspace: SOCKS5/HTTP proxy listening on 127.0.0.1:1090",
        "userspace: resolving names via [10.1.1.1 fd00::53 10.1.1.2] through the tunnel"},
       {}},
      {"routed on a busy port", "127.0.0.1:1080", "", "127.0.0.1:7000", {"10.0.0.0/8", "*.corp.example:443"}, "", {},
       "127.0.0.1:1080", "", "127.0.0.1:7001",
       {"userspace: routed proxy 127.0.0.1:7000 unavailable; using 127.0.0.1:7001",
        "userspace: routed proxy listening on 127.0.0.1:7001 (2 match rule(s), fallback direct)"},
       {}},
      {"routed on port 0", "127.0.0.1:1080", "", "127.0.0.1:0", {"*"}, " socks5h://127.0.0.1 ", {}, "127.0.0.1:1080", "", "*",
       {}, {"userspace: routed proxy 127.0.0.1:0 unavailable"}},
      {"routed with a bad rule", "127.0.0.1:1080", "", "127.0.0.1:7100", {"host.corp.example:70000"}, "", {}, "127.0.0.1:1080", "", "",
       {"userspace: routed proxy disabled: route rule \"host.corp.example:70000\": port out of range"},
       {"userspace: routed proxy listening"}},
      {"routed with a bad fallback", "127.0.0.1:1080", "", "127.0.0.1:7100", {"*"}, "ftp://proxy.example", {}, "127.0.0.1:1080", "", "",
       {"userspace: routed proxy disabled: fallback proxy \"ftp://proxy.example\": unsupported scheme \"ftp\""},
       {"userspace: routed proxy listening"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    (*ns)->Inside([&] {
      auto busy = rt::TcpListener::listen("127.0.0.1:7000");  // for the busy-port case
      Logs logs;
      auto cfg = BaseConfig({10, 0, 0, 2});
      cfg.SOCKSAddr = c.Socks;
      cfg.HTTPAddr = c.Http;
      cfg.RouteAddr = c.Route;
      cfg.RouteMatch = c.Match;
      cfg.RouteFallback = c.Fallback;
      cfg.DNS = c.Dns;
      cfg.Logf = logs.Sink();
      auto e = Engine::New(cfg);
      ASSERT_TRUE(e.has_value());
      // Start runs inside the namespace, so its listeners bind that namespace's loopback.
      auto err = (*e)->Start(rt::Context::background());
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ((*e)->SOCKSAddr(), c.WantSocks);
      EXPECT_EQ((*e)->HTTPAddr(), c.WantHttp);
      // "*" stands for any nonzero port, because port 0 lets the system choose.
      if (c.WantRoute == "*")
        EXPECT_NE(PortOf((*e)->RouteAddr()), 0);
      else
        EXPECT_EQ((*e)->RouteAddr(), c.WantRoute);
      for (auto& l : c.WantLogs) EXPECT_TRUE(logs.Has(l)) << "missing: " << l << "\nlog:\n" << logs.All();
      for (auto& l : c.AbsentPrefixes) EXPECT_FALSE(logs.HasPrefix(l)) << "unexpected: " << l << "\nlog:\n" << logs.All();
      // The fallback's surrounding spaces do not appear in the log line. The line also names the
      // port actually bound.
      if (c.Fallback == " socks5h://127.0.0.1 ") {
        EXPECT_TRUE(logs.Has("userspace: routed proxy listening on " + (*e)->RouteAddr() +
                             " (1 match rule(s), fallback socks5h://127.0.0.1)"))
            << logs.All();
      }
      // A second Start is refused.
      EXPECT_TRUE((*e)->Start(rt::Context::background()));
      (*e)->Close();
      // Every listener is gone afterwards.
      for (auto a : {c.WantSocks, c.WantHttp}) {
        // Binding each address again succeeds only if Close released its listener. The route
        // address is not checked here.
        if (!a.empty()) {
          EXPECT_TRUE(rt::TcpListener::listen(a).has_value()) << a;
        }
      }
    });
  }
}
