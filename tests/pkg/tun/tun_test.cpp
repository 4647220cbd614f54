#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "pkg/rt/context.hpp"

#include "pkg/tun/offload.hpp"
#include "pkg/tun/tun.hpp"
#include "tests/pkg/netcfg/netns.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr tun::Family TestFamily{"twt%d", 1400, "tun: create {}", false};

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

in_addr_t Addr(const char* s) { return inet_addr(s); }

// An IPv4 packet with a correct header checksum around `payload`.
Bytes Ipv4(uint8_t proto, const char* src, const char* dst, const Bytes& payload) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  uint16_t total = htons(static_cast<uint16_t>(p.size()));
  std::memcpy(&p[2], &total, 2);
  p[8] = 64;
  p[9] = proto;
  in_addr_t s = Addr(src), d = Addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  uint16_t c = htons(Checksum(p.data(), 20));
  std::memcpy(&p[10], &c, 2);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

Bytes IcmpEcho(uint16_t id, uint16_t seq, const std::string& data) {
  Bytes m(8 + data.size());
  m[0] = 8;  // echo request
  m[4] = id >> 8, m[5] = id & 0xff, m[6] = seq >> 8, m[7] = seq & 0xff;
  std::memcpy(&m[8], data.data(), data.size());
  uint16_t c = htons(Checksum(m.data(), m.size()));
  std::memcpy(&m[2], &c, 2);
  return m;
}

sockaddr_in SockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = Addr(ip);
  return a;
}

// A datagram from a kernel socket towards `ip:port`, which lies beyond the device.
void SendUdp(const char* ip, uint16_t port, const std::string& msg) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to = SockAddr(ip, port);
  EXPECT_EQ(::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(msg.size()));
  ::close(s);
}

// A UDP packet (no checksum: allowed over IPv4) from 5000 to `port`.
Bytes UdpPacket(const char* src, const char* dst, uint16_t port, const std::string& text) {
  Bytes u(8 + text.size());
  u[0] = 0x13, u[1] = 0x88;  // source port 5000
  u[2] = static_cast<uint8_t>(port >> 8), u[3] = static_cast<uint8_t>(port);
  u[4] = static_cast<uint8_t>(u.size() >> 8), u[5] = static_cast<uint8_t>(u.size());
  std::memcpy(&u[8], text.data(), text.size());
  return Ipv4(17, src, dst, u);
}

// A kernel socket bound to ip:port that gives up receiving after five seconds.
int BoundUdp(const char* ip, uint16_t port) {
  int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = SockAddr(ip, port);
  if (::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
  timeval tv{5, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return r;
}

std::string RecvText(int s) {
  char got[100];
  ssize_t n = ::recv(s, got, sizeof got, 0);
  return n > 0 ? std::string(got, static_cast<size_t>(n)) : std::string();
}

// Closes the device if the test has not finished by then, so a Read can never hang it.
struct Watchdog {
  Watchdog(tun::Device& d, std::chrono::milliseconds after)
      : T([&d, after](std::stop_token st) {
          auto end = std::chrono::steady_clock::now() + after;
          while (!st.stop_requested() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
          if (!st.stop_requested()) (void)d.Close();
        }) {}
  std::jthread T;
};

// Reads until an IPv4 packet with the protocol arrives (the kernel also sends its own
// IPv6 chatter on a fresh interface), at most `max` packets.
Bytes ReadIpv4(tun::Device& dev, uint8_t proto, size_t bufsize = 65535, int max = 50) {
  Bytes buf(bufsize);
  for (int i = 0; i < max; ++i) {
    auto n = dev.Read(buf);
    if (!n) return {};
    if (*n >= 20 && (buf[0] >> 4) == 4 && buf[9] == proto) return Bytes(buf.begin(), buf.begin() + *n);
  }
  return {};
}

TEST(Tun, FamiliesNameSizeAndReportTheirInterfaces) {
  TW_ENTER_NETNS(ns);
  constexpr tun::Family numbered{"twa%d", 1300, "tun: create {}", false};
  // The plain form: no default of its own, the kernel's MTU, a long name cut to fit and
  // errors that are the bare cause.
  constexpr tun::Family plain{"", 0, "", true};
  struct Case {
    const char* Name;
    const tun::Family& Family;
    std::string Ask;
    int Mtu;
    std::string WantName;  // "" when creation fails
    int WantMtu;
    std::string WantErr;
  };
  const Case cases[] = {
      {"default name and MTU", numbered, "", 0, "twa0", 1300, ""},
      {"the next number", numbered, "", 0, "twa1", 1300, ""},
      {"own name and MTU", numbered, "twb%d", 1280, "twb0", 1280, ""},
      {"negative MTU keeps the kernel's", numbered, "twc", -1, "twc", 1500, ""},
      {"long name refused", numbered, "a-name-far-too-long", 0, "", 0,
       "tun: create \"a-name-far-too-long\": interface name too long"},
      {"plain keeps the kernel's MTU", plain, "twplain", 0, "twplain", 1500, ""},
      {"plain cuts a long name", plain, "twplain-far-too-long", 0, "twplain-far-too", 1500, ""},
      {"plain name already taken", plain, "twplain", 0, "", 0, "TUNSETIFF: Device or resource busy"},
      {"plain name the kernel refuses", plain, "tw/bad", 0, "", 0, "TUNSETIFF: Invalid argument"},
  };
  std::vector<std::unique_ptr<tun::Device>> open;  // kept open, so that names stay taken
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto d = tun::Open(c.Family, c.Ask, c.Mtu);
    if (!c.WantErr.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.WantErr);
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)->Name(), c.WantName);
    EXPECT_EQ((*d)->MTU().value_or(-1), c.WantMtu);
    open.push_back(std::move(*d));
  }
}

TEST(Tun, PacketsBothWaysWithTheKernel) {
  TW_ENTER_NETNS(ns);
  auto dev = tun::Open(TestFamily, "twt%d", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  auto& d = **dev;
  std::string name = d.Name();
  ASSERT_EQ(testns::Sh({"ip", "addr", "add", "198.18.1.1/24", "dev", name}), "");
  ASSERT_EQ(testns::Sh({"ip", "link", "set", name, "up"}), "");
  Watchdog dog(d, 10s);

  // Device to kernel and back: an echo request written to the device is answered by the
  // kernel through the device.
  auto req = Ipv4(1, "198.18.1.2", "198.18.1.1", IcmpEcho(0x1234, 7, "tarn wick ping"));
  auto w = d.Write(req);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, req.size());
  auto reply = ReadIpv4(d, 1);
  ASSERT_GE(reply.size(), 28u + 14);
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(std::memcmp(&reply[12], &req[16], 4), 0);
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "tarn wick ping");

  // Kernel socket to device: a UDP datagram to the far side comes out whole.
  std::string msg = "datagram for the tunnel";
  SendUdp("198.18.1.2", 9999, msg);
  auto udp = ReadIpv4(d, 17);
  ASSERT_EQ(udp.size(), 28 + msg.size());
  EXPECT_EQ(std::string(udp.begin() + 28, udp.end()), msg);

  // A 1400-byte packet into a 100-byte buffer gives its first 100 bytes; the rest is gone,
  // and the next read is the next packet.
  SendUdp("198.18.1.2", 9999, std::string(1400 - 28, 'b'));
  SendUdp("198.18.1.2", 9999, msg);
  auto cut = ReadIpv4(d, 17, 100);
  ASSERT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut[2] << 8 | cut[3], 1400);  // the header still tells the full length
  auto next = ReadIpv4(d, 17);
  ASSERT_EQ(next.size(), 28 + msg.size());

  // Kernel-bound UDP written to the device reaches a socket.
  int r = BoundUdp("198.18.1.1", 7777);
  ASSERT_GE(r, 0);
  ASSERT_TRUE(d.Write(UdpPacket("198.18.1.2", "198.18.1.1", 7777, "from the tunnel")));
  EXPECT_EQ(RecvText(r), "from the tunnel");
  ::close(r);

  // Empty buffers and packets do nothing.
  EXPECT_EQ(d.Write({}).value_or(99), 0u);
  std::span<uint8_t> none;
  EXPECT_EQ(d.Read(none).value_or(99), 0u);
}

TEST(Tun, CloseWakesABlockedRead) {
  TW_ENTER_NETNS(ns);
  auto dev = tun::Open(TestFamily, "", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  auto& d = **dev;
  std::atomic<bool> returned{false};
  rt::Error err;
  std::jthread reader([&] {
    Bytes buf(2000);
    // The interface is down, so nothing arrives: the read blocks until Close.
    auto r = d.Read(buf);
    if (!r) err = r.error();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.Close());
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(rt::is(err, rt::ErrClosed)) << err.message();

  Bytes buf(100);
  EXPECT_FALSE(d.Read(buf));
  EXPECT_FALSE(d.Write(buf));
}

TEST(Tun, BatchesBothWaysWithTheKernel) {
  TW_ENTER_NETNS(ns);
  auto dev = tun::Open(TestFamily, "", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  auto& d = **dev;
  std::string name = d.Name();
  // Without IPv6 the kernel sends nothing of its own, so every packet read is one of ours.
  ASSERT_EQ(testns::Sh({"sysctl", "-qw", "net.ipv6.conf." + name + ".disable_ipv6=1"}), "");
  ASSERT_EQ(testns::Sh({"ip", "addr", "add", "198.18.2.1/24", "dev", name}), "");
  ASSERT_EQ(testns::Sh({"ip", "link", "set", name, "up"}), "");
  Watchdog dog(d, 10s);

  // Five datagrams queued by the kernel come out in order, at most `max` per read: the
  // first read takes two, the next the remaining three at once.
  for (int i = 0; i < 5; i++) SendUdp("198.18.2.2", 9999, "datagram " + std::to_string(i));
  std::vector<device::Packet> got;
  ASSERT_EQ(d.ReadPackets(rt::Context::background(), got, 2).value_or(0), 2u);
  ASSERT_EQ(d.ReadPackets(rt::Context::background(), got, 64).value_or(0), 3u);
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); i++) {
    ASSERT_GE(got[i].size(), 28u);
    EXPECT_EQ(got[i][9], 17);
    EXPECT_EQ(std::string(got[i].begin() + 28, got[i].end()), "datagram " + std::to_string(i));
  }

  // One write of three packets, an empty one among them, reaches a kernel socket whole.
  int r = BoundUdp("198.18.2.1", 7777);
  ASSERT_GE(r, 0);
  std::vector<device::Packet> out = {UdpPacket("198.18.2.2", "198.18.2.1", 7777, "first"), {},
                                     UdpPacket("198.18.2.2", "198.18.2.1", 7777, "second")};
  auto w = d.WritePackets(out);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, 3u);
  EXPECT_EQ(RecvText(r), "first");
  EXPECT_EQ(RecvText(r), "second");
  ::close(r);
}

TEST(Tun, EndingTheContextWakesAWaitingReadAndTheDeviceStaysUsable) {
  TW_ENTER_NETNS(ns);
  auto dev = tun::Open(TestFamily, "", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  auto& d = **dev;
  Watchdog dog(d, 10s);
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::atomic<bool> returned{false};
  rt::Error err;
  std::vector<device::Packet> batch;
  std::jthread reader([&, ctx = ctx] {
    // The interface is down, so nothing arrives: the read waits until the context ends.
    auto r = d.ReadPackets(ctx, batch, 64);
    if (!r) err = r.error();
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  cancel();
  reader.join();
  EXPECT_TRUE(rt::is(err, rt::ErrCanceled)) << err.message();
  EXPECT_TRUE(batch.empty());

  // The device still works: the kernel answers a ping written to it.
  std::string name = d.Name();
  ASSERT_EQ(testns::Sh({"ip", "addr", "add", "198.18.3.1/24", "dev", name}), "");
  ASSERT_EQ(testns::Sh({"ip", "link", "set", name, "up"}), "");
  auto req = Ipv4(1, "198.18.3.2", "198.18.3.1", IcmpEcho(0x4321, 1, "still here"));
  ASSERT_TRUE(d.Write(req));
  auto reply = ReadIpv4(d, 1);
  ASSERT_GE(reply.size(), 28u);
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "still here");
}

// One end of a link between two namespaces: a thread that lives in a namespace of its own
// with a device at 198.18.6.<host>/24, and runs `work` there.
struct NamespaceEnd {
  NamespaceEnd(int host, std::function<void()> work)
      : T([this, host, work = std::move(work)] {
          testns::Netns ns;
          if (!ns.why().empty()) {
            Ready.set_value(ns.why());
            return;
          }
          auto d = tun::Open(TestFamily, "", 0);
          if (!d) {
            Ready.set_value(d.error().message());
            return;
          }
          Dev = std::move(*d);
          std::string name = Dev->Name();
          for (auto& argv : std::vector<std::vector<std::string>>{
                   {"sysctl", "-qw", "net.ipv6.conf." + name + ".disable_ipv6=1"},
                   {"ip", "addr", "add", "198.18.6." + std::to_string(host) + "/24", "dev", name},
                   {"ip", "link", "set", name, "up"}}) {
            if (auto out = testns::Sh(argv); !out.empty()) {
              Ready.set_value(out);
              return;
            }
          }
          Ready.set_value("");
          if (Go.get_future().get()) work();
        }) {}
  // A test that ends early lets the thread go without its work.
  ~NamespaceEnd() {
    if (!started_) Go.set_value(false);
    if (T.joinable()) T.join();
  }
  void Start() {
    started_ = true;
    Go.set_value(true);
  }
  std::promise<std::string> Ready;
  std::promise<bool> Go;
  std::unique_ptr<tun::Device> Dev;

 private:
  bool started_ = false;

 public:
  std::jthread T;
};

// The kernel's count of TCP segments it dropped for a wrong checksum, in the calling
// thread's network namespace.
uint64_t TcpChecksumErrors() {
  FILE* f = std::fopen("/proc/thread-self/net/snmp", "r");
  if (!f) return 0;
  std::vector<std::string> names;
  char line[1024];
  uint64_t found = 0;
  while (std::fgets(line, sizeof line, f)) {
    std::string l(line);
    if (l.rfind("Tcp: ", 0) != 0) continue;
    std::vector<std::string> fields;
    for (size_t at = 5, end; at < l.size(); at = end + 1) {
      end = l.find_first_of(" \n", at);
      if (end == std::string::npos) end = l.size();
      if (end > at) fields.push_back(l.substr(at, end - at));
    }
    if (names.empty()) {
      names = fields;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < fields.size(); i++)
      if (names[i] == "InCsumErrors") found = std::stoull(fields[i]);
  }
  std::fclose(f);
  return found;
}

// The kernel's TCP on both sides, each behind its own device, with this test's code moving
// the packets between the devices: large segments come out of each kernel and runs of
// segments go into the other, and every byte arrives as sent, both ways at once. On the
// way down, a few runs have a payload byte of one part damaged, as a bad link would: the
// kernel must drop the merged run (and count it), so that nothing wrong arrives.
TEST(Tun, KernelTcpThroughTwoDevicesInLargeSegments) {
  constexpr size_t down = 24 << 20, up = 8 << 20;
  auto pattern = [](size_t i, uint8_t salt) { return uint8_t((i * 131 + (i >> 12) * 7 + salt) & 0xFF); };
  auto stream = [&](int fd, size_t len, uint8_t salt) {
    std::vector<uint8_t> buf(64 << 10);
    for (size_t at = 0; at < len;) {
      size_t n = std::min(buf.size(), len - at);
      for (size_t i = 0; i < n; i++) buf[i] = pattern(at + i, salt);
      ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += size_t(w);
    }
    return true;
  };
  // How many bytes arrived in order before the first wrong one (or the end).
  auto receive = [&](int fd, size_t len, uint8_t salt) {
    std::vector<uint8_t> buf(64 << 10);
    size_t at = 0;
    while (at < len) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; i++, at++)
        if (buf[size_t(i)] != pattern(at, salt)) return at;
    }
    return at;
  };
  auto timeouts = [](int fd) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  };

  std::promise<int> listening;
  size_t up_got = 0;
  bool down_sent = false;
  NamespaceEnd far(2, [&] {
    int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = SockAddr("198.18.6.2", 8000);
    int one = 1;
    setsockopt(ln, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(ln, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(ln, 1) != 0) {
      listening.set_value(-1);
      return;
    }
    listening.set_value(0);
    pollfd p{ln, POLLIN, 0};
    int c = ::poll(&p, 1, 20000) == 1 ? ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(ln);
    if (c < 0) return;
    timeouts(c);
    std::jthread sender([&] { down_sent = stream(c, down, 1); });
    up_got = receive(c, up, 2);
    sender.join();
    ::shutdown(c, SHUT_WR);
    ::close(c);
  });
  size_t down_got = 0;
  bool up_sent = false;
  uint64_t near_csum_errors = 0;
  NamespaceEnd near(1, [&] {
    if (listening.get_future().get() != 0) return;
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeouts(c);
    sockaddr_in to = SockAddr("198.18.6.2", 8000);
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(c);
      return;
    }
    const uint64_t errors_before = TcpChecksumErrors();
    std::jthread sender([&] { up_sent = stream(c, up, 2); });
    down_got = receive(c, down, 1);
    sender.join();
    near_csum_errors = TcpChecksumErrors() - errors_before;
    ::close(c);
  });
  for (auto* end : {&far, &near}) {
    auto why = end->Ready.get_future().get();
    if (why.find("needs root") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }
  // The link: each device's packets go to the other, a batch at a time. Every 50th batch
  // that starts with a run of three or more gets one payload byte of its second packet
  // flipped, ten times at most.
  constexpr int max_damaged = 10;
  int damaged = 0;
  auto relay = [](tun::Device& from, tun::Device& to, int* damage) {
    std::vector<device::Packet> batch;
    std::vector<uint8_t> head;
    for (int runs = 0;;) {
      batch.clear();
      if (!from.ReadPackets(rt::Context::background(), batch, 64)) return;
      std::vector<device::PacketView> views(batch.begin(), batch.end());
      if (damage && *damage < max_damaged && tun::PlanCoalesced(views, head) >= 3 && ++runs % 50 == 0) {
        batch[1].back() ^= 0x20;
        ++*damage;
      }
      if (!to.WritePackets(batch)) return;
    }
  };
  {
    std::jthread ab([&] { relay(*near.Dev, *far.Dev, nullptr); });
    std::jthread ba([&] { relay(*far.Dev, *near.Dev, &damaged); });
    Watchdog dog_near(*near.Dev, 30s), dog_far(*far.Dev, 30s);
    far.Start();
    near.Start();
    near.T.join();
    far.T.join();
    (void)near.Dev->Close();
    (void)far.Dev->Close();
  }
  EXPECT_TRUE(down_sent);
  EXPECT_TRUE(up_sent);
  EXPECT_EQ(down_got, down);
  EXPECT_EQ(up_got, up);
  EXPECT_GT(damaged, 0);
  EXPECT_GE(near_csum_errors, uint64_t(damaged));
  // Both offloads did the carrying, in both directions.
  for (auto* end : {&near, &far}) {
    auto o = end->Dev->Offloads();
    EXPECT_GT(o.LargeReads, 0u);
    EXPECT_GT(o.MergedWrites, 0u);
  }
}

}  // namespace
