#include "dptech/sslvpn/tunnel.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/udp.hpp"
#include "tests/pkg/netcfg/netns.hpp"
#include "tests/support/dptech_udp_peer.hpp"
#include "tests/support/ip_packets.hpp"
#include "tests/support/wait.hpp"

namespace dptech::sslvpn {
namespace {

using namespace std::chrono_literals;
using testsupport::Bytes;
using testsupport::Eventually;

// The gateway's view of the two SAs mirrors the client's.
SAEntry Sa(uint32_t spi, char key, uint16_t local, uint16_t remote) {
  return {spi, Bytes(16, static_cast<uint8_t>(key)), Bytes(20, static_cast<uint8_t>(key + 1)), local, remote};
}

// The log as far as the tests look at it.
class Log {
 public:
  Log() : sub_(SubscribeLogs()) {}
  bool WaitFor(const std::string& part, std::chrono::milliseconds limit = 5s) {
    return Eventually([&] {
      while (auto l = sub_->Lines().try_recv()) all_ += *l;
      return all_.find(part) != std::string::npos;
    }, limit);
  }
  size_t Count(const std::string& part) {
    WaitFor("\x01", 0ms);
    size_t n = 0;
    for (size_t p = all_.find(part); p != std::string::npos; p = all_.find(part, p + 1)) ++n;
    return n;
  }
  const std::string& Text() const { return all_; }

 private:
  std::unique_ptr<LogSubscription> sub_;
  std::string all_;
};

using FakeGateway = testsupport::DPTechUdpPeer;

rt::Result<std::unique_ptr<Tunnel>> Start(const std::string& tun_name = "", const std::string& host = "127.0.0.1") {
  return Tunnel::Start(rt::Context::background(), host, "c00kie", tun_name);
}

TEST(Tunnel, UserspacePacketsBothWaysAndForgeriesDropped) {
  TW_ENTER_NETNS(ns);
  SetVerboseCategories(TraceUDP);
  Log log;
  FakeGateway gw;
  auto t = Start();
  ASSERT_TRUE(t) << t.error().message();
  Tunnel& tun = **t;
  EXPECT_EQ(gw.Syncs(), (std::vector<Bytes>{{0, 0, 0, 0, 'c', '0', '0', 'k', 'i', 'e'}}));
  EXPECT_TRUE(tun.TunName().empty());

  // The configuration arrives after the start, as the control client fetches it.
  EXPECT_TRUE(tun.SendRawPacket(Bytes(20, 0))) << "no keys yet";
  SAEntry sa_out = Sa(0x1001, 'a', 0, FakeGateway::DataPort), sa_in = Sa(0x2002, 'k', FakeGateway::DataPort, 0);
  gw.Keys(sa_out, sa_in);
  ASSERT_FALSE(tun.RunLoops(sa_out, sa_in));

  Bytes up1 = testsupport::UdpPacket("198.18.100.6", 4000, "198.18.0.1", 53, "first");
  Bytes up2 = testsupport::UdpPacket("198.18.100.6", 4000, "198.18.0.1", 53, "second one");
  std::vector<device::Packet> out{up1, up2};
  ASSERT_TRUE(tun.Packets().WritePackets(out));
  rt::UdpAddress client_addr;
  Bytes d1 = gw.Receive(&client_addr), d2 = gw.Receive();
  EXPECT_EQ(client_addr.port(), tun.LocalPort());
  ASSERT_GE(d1.size(), 40u);
  EXPECT_EQ(Bytes(d1.begin(), d1.begin() + 8), (Bytes{0, 0, 0x10, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(d2.begin() + 4, d2.begin() + 8), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(gw.Open(d1), up1);
  EXPECT_EQ(gw.Open(d2), up2);
  EXPECT_TRUE(log.WaitFor("[D] Outbound UDP: sent " + std::to_string(d1.size()) + " bytes, Seq=0, SPI=0x00001001\n"));

  Bytes down = testsupport::UdpPacket("198.18.0.1", 53, "198.18.100.6", 4000, "answer");
  Bytes good = gw.Seal(7, down);
  Bytes flipped = good;
  flipped[30] ^= 0x10;
  Bytes wrong_spi = good;
  wrong_spi[3] ^= 0x01;
  // Each forgery is dropped on its own; the good datagram after them still arrives.
  for (const Bytes& d : {Bytes(20, 0), flipped, wrong_spi, Bytes(good.begin(), good.end() - 1), good})
    gw.Send(d, client_addr);
  std::vector<device::Packet> in;
  auto n = tun.Packets().ReadPackets(rt::Context::background(), in, 16);
  ASSERT_TRUE(n);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], down);
  EXPECT_TRUE(log.WaitFor("[D] Inbound UDP: Decrypted IP packet length=" + std::to_string(down.size()) + ", protocol=17\n"));
  EXPECT_TRUE(log.WaitFor("[D] Inbound UDP: packet too short (20 bytes), dropping\n"));
  EXPECT_TRUE(log.WaitFor("[!] HMAC verification failed, dropping packet"));

  // Counters move after the hand-off, so the reader may see a packet before its count.
  ASSERT_TRUE(Eventually([&] { return tun.Counters().RxPackets == 1; }));
  auto c = tun.Counters();
  EXPECT_EQ(c.TxPackets, 2u);
  EXPECT_EQ(c.TxBytes, up1.size() + up2.size());
  EXPECT_EQ(c.RxPackets, 1u);
  EXPECT_EQ(c.RxBytes, down.size());

  // A reader waiting for the next packet wakes when the tunnel closes.
  std::jthread reader([&] {
    std::vector<device::Packet> more;
    (void)tun.Packets().ReadPackets(rt::Context::background(), more, 16);
  });
  std::this_thread::sleep_for(50ms);
  auto start = rt::Clock::now();
  tun.Close();
  reader.join();
  EXPECT_LT(rt::Clock::now() - start, 2s);
  tun.Close();
  EXPECT_EQ(log.Count("[!] UDP read error: "), 1u) << log.Text();
  EXPECT_TRUE(tun.SendRawPacket(up1)) << "a closed tunnel sends nothing";
  // A change handed in after the close is undone at once rather than left behind, and no
  // task starts any more.
  int undone = 0;
  tun.AddTeardown([&] { ++undone; });
  EXPECT_EQ(undone, 1);
  EXPECT_TRUE(tun.ServeChannel(std::make_shared<device::Channel>(4, 4)));
}

TEST(Tunnel, ServesTheEnginesChannelDirectly) {
  TW_ENTER_NETNS(ns);
  FakeGateway gw;
  auto t = Start();
  ASSERT_TRUE(t) << t.error().message();
  Tunnel& tun = **t;
  auto ch = std::make_shared<device::Channel>(16, 4);
  EXPECT_TRUE(tun.ServeChannel(ch)) << "not before the keys";
  SAEntry sa_out = Sa(0x1001, 'a', 0, FakeGateway::DataPort), sa_in = Sa(0x2002, 'k', FakeGateway::DataPort, 0);
  gw.Keys(sa_out, sa_in);
  ASSERT_FALSE(tun.RunLoops(sa_out, sa_in));
  ASSERT_FALSE(tun.ServeChannel(ch));
  EXPECT_TRUE(tun.ServeChannel(ch)) << "once";

  // What the engine writes goes out in order, one datagram per packet.
  std::vector<device::Packet> up;
  for (int i = 0; i < 5; i++) up.push_back(testsupport::UdpPacket("198.18.100.6", 4000, "198.18.0.1", 53, "up" + std::to_string(i)));
  auto copy = up;
  ASSERT_TRUE(ch->EngineSide().WritePackets(copy));
  rt::UdpAddress to;
  for (size_t i = 0; i < up.size(); i++) EXPECT_EQ(gw.Open(gw.Receive(i == 0 ? &to : nullptr)), up[i]) << i;

  // What the gateway sends lands in the channel itself; past its room it is dropped, and
  // the oldest are kept.
  for (uint32_t i = 0; i < 6; i++) gw.Send(gw.Seal(i, testsupport::UdpPacket("198.18.0.1", 53, "198.18.100.6", 4000, std::to_string(i))), to);
  ASSERT_TRUE(Eventually([&] { return tun.Counters().RxPackets == 6; }));
  std::vector<device::Packet> in;
  ASSERT_TRUE(ch->EngineSide().ReadPackets(rt::Context::background(), in, 16));
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(testsupport::Parse(in.front())->Data, "0");
  EXPECT_EQ(testsupport::Parse(in.back())->Data, "3");
  auto [ctx, cancel] = rt::Context::background().with_timeout(100ms);
  EXPECT_FALSE(tun.Packets().ReadPackets(ctx, in, 16)) << "nothing goes the other way";

  // The engine's end stops the sending task; the tunnel still closes promptly.
  ch->Close();
  auto start = rt::Clock::now();
  tun.Close();
  EXPECT_LT(rt::Clock::now() - start, 2s);
}

TEST(Tunnel, InboundQueueDropsWhatDoesNotFit) {
  TW_ENTER_NETNS(ns);
  FakeGateway gw;
  auto t = Start();
  ASSERT_TRUE(t) << t.error().message();
  SAEntry sa_out = Sa(1, 'a', 0, FakeGateway::DataPort), sa_in = Sa(2, 'k', FakeGateway::DataPort, 0);
  gw.Keys(sa_out, sa_in);
  ASSERT_FALSE((*t)->RunLoops(sa_out, sa_in));
  // The gateway needs the client's address: one packet up first.
  ASSERT_FALSE((*t)->SendRawPacket(testsupport::UdpPacket("198.18.100.6", 1, "198.18.0.1", 2, "hi")));
  rt::UdpAddress to;
  ASSERT_FALSE(gw.Receive(&to).empty());

  // Nobody reads while the gateway sends more than the queue holds.
  const size_t sent = InboundQueuePackets + 200;
  for (size_t i = 0; i < sent; ++i) {
    gw.Send(gw.Seal(static_cast<uint32_t>(i), testsupport::UdpPacket("198.18.0.1", 2, "198.18.100.6", 1, std::to_string(i))), to);
    // Within the socket's buffer, however slow the receive task is today.
    if (i % 100 == 99) {
      ASSERT_TRUE(Eventually([&] { return (*t)->Counters().RxPackets == i + 1; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return (*t)->Counters().RxPackets == sent; }));
  std::vector<device::Packet> in;
  while (in.size() < sent) {
    auto [ctx, cancel] = rt::Context::background().with_timeout(200ms);
    if (!(*t)->Packets().ReadPackets(ctx, in, 256)) break;
  }
  ASSERT_EQ(in.size(), InboundQueuePackets);
  // The oldest ones are kept, in order.
  EXPECT_EQ(testsupport::Parse(in.front())->Data, "0");
  EXPECT_EQ(testsupport::Parse(in.back())->Data, std::to_string(InboundQueuePackets - 1));
}

TEST(Tunnel, StartAndKeyFailures) {
  TW_ENTER_NETNS(ns);
  struct Case {
    std::string Ack;
    std::string Want;
  };
  const Case cases[] = {
      {"RECV\n", "unexpected UDP sync response"},
      {"", "failed to receive UDP sync ack: "},
  };
  for (const auto& c : cases) {
    FakeGateway gw(c.Ack);
    auto start = rt::Clock::now();
    auto t = Start();
    ASSERT_FALSE(t) << c.Want;
    EXPECT_EQ(t.error().message().rfind(c.Want, 0), 0u) << t.error().message();
    EXPECT_LT(rt::Clock::now() - start, 4s);
  }
  auto t = Start("", "no-such-host.invalid");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().rfind("failed to resolve gateway UDP address: ", 0), 0u) << t.error().message();

  // A key of the wrong length from the gateway: nothing starts, nothing is sent.
  FakeGateway gw;
  auto ok = Start();
  ASSERT_TRUE(ok) << ok.error().message();
  SAEntry short_key = Sa(1, 'a', 0, FakeGateway::DataPort);
  short_key.AESKey.resize(15);
  auto err = (*ok)->RunLoops(short_key, Sa(2, 'k', 0, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "encryption error: invalid AES key length: 15 bytes (expected 16)");
  EXPECT_TRUE((*ok)->SendRawPacket(Bytes(20, 0)));
}

// TUN mode against the kernel: packets routed into the interface reach the gateway, and the
// gateway's packets reach a socket of the kernel; closing removes the interface and its
// routes.
TEST(Tunnel, TunModeCarriesKernelTraffic) {
  TW_ENTER_NETNS(ns);
  std::string before = testns::Sh({"ip", "route", "show", "table", "all"});
  Log log;
  FakeGateway gw;
  auto t = Start("dptw1");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->TunName(), "dptw1");
  SAEntry sa_out = Sa(0x11, 'a', 0, FakeGateway::DataPort), sa_in = Sa(0x22, 'k', FakeGateway::DataPort, 0);
  gw.Keys(sa_out, sa_in);
  std::vector<rt::Prefix> routes{*rt::Prefix::parse("198.19.0.0/16")};
  auto td = ConfigureInterface("dptw1", *rt::IP::parse("198.18.100.6"), {255, 255, 255, 0}, routes);
  ASSERT_TRUE(td) << td.error().message();
  (*t)->AddTeardown(*td);
  ASSERT_FALSE((*t)->RunLoops(sa_out, sa_in));
  EXPECT_NE(testns::Sh({"ip", "link", "show", "dev", "dptw1"}).find("mtu 1400"), std::string::npos);

  // Up: a datagram the kernel routes into the tunnel.
  auto app = *rt::UdpSocket::bind("198.18.100.6:5000");
  const std::string hello = "hello gateway";
  ASSERT_TRUE(app->write_to(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
                            *rt::UdpAddress::resolve("198.19.1.1:53")));
  rt::UdpAddress from;
  // The kernel's own IPv6 chatter on a new link may come first.
  std::optional<testsupport::Seen> seen;
  for (int i = 0; i < 10 && !seen; ++i) {
    auto pkt = gw.Open(gw.Receive(&from));
    ASSERT_TRUE(pkt);
    seen = testsupport::Parse(*pkt);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Dst, "198.19.1.1");
  EXPECT_EQ(seen->Data, hello);

  // Down: the answer reaches the application's socket.
  gw.Send(gw.Seal(0, testsupport::UdpPacket("198.19.1.1", 53, "198.18.100.6", 5000, "hello client")), from);
  app->set_read_deadline(rt::Clock::now() + 5s);
  uint8_t buf[256];
  auto n = app->read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello client");

  (*t)->Close();
  EXPECT_NE(testns::Sh({"ip", "link", "show", "dev", "dptw1"}).find("ERROR"), std::string::npos);
  EXPECT_EQ(testns::Sh({"ip", "route", "show", "table", "all"}), before);
  EXPECT_EQ(log.Count("[!] TUN read error"), 0u) << log.Text();
}

}  // namespace
}  // namespace dptech::sslvpn
