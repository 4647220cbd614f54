#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "h3c/tun/tun.hpp"
#include "tests/pkg/netcfg/netns.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

in_addr_t addr(const char* s) { return inet_addr(s); }

// An IPv4 packet with a correct header checksum around `payload`.
Bytes ipv4(uint8_t proto, const char* src, const char* dst, const Bytes& payload) {
  Bytes p(20 + payload.size());
  p[0] = 0x45;
  uint16_t total = htons(static_cast<uint16_t>(p.size()));
  std::memcpy(&p[2], &total, 2);
  p[8] = 64;
  p[9] = proto;
  in_addr_t s = addr(src), d = addr(dst);
  std::memcpy(&p[12], &s, 4);
  std::memcpy(&p[16], &d, 4);
  uint16_t c = htons(checksum(p.data(), 20));
  std::memcpy(&p[10], &c, 2);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

Bytes icmp_echo(uint16_t id, uint16_t seq, const std::string& data) {
  Bytes m(8 + data.size());
  m[0] = 8;  // echo request
  m[4] = id >> 8, m[5] = id & 0xff, m[6] = seq >> 8, m[7] = seq & 0xff;
  std::memcpy(&m[8], data.data(), data.size());
  uint16_t c = htons(checksum(m.data(), m.size()));
  std::memcpy(&m[2], &c, 2);
  return m;
}

// Closes the device if the test has not finished by then, so a Read can never hang it.
struct Watchdog {
  Watchdog(h3c::tun::Device& d, std::chrono::milliseconds after)
      : t([&d, after](std::stop_token st) {
          auto end = std::chrono::steady_clock::now() + after;
          while (!st.stop_requested() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
          if (!st.stop_requested()) (void)d.Close();
        }) {}
  std::jthread t;
};

// Reads until an IPv4 packet with the protocol arrives (the kernel also sends its own
// IPv6 chatter on a fresh interface), at most `max` packets.
Bytes read_ipv4(h3c::tun::Device& dev, uint8_t proto, size_t bufsize = 65535, int max = 50) {
  Bytes buf(bufsize);
  for (int i = 0; i < max; ++i) {
    auto n = dev.Read(buf);
    if (!n) return {};
    if (*n >= 20 && (buf[0] >> 4) == 4 && buf[9] == proto) return Bytes(buf.begin(), buf.begin() + *n);
  }
  return {};
}

TEST(H3cTun, OpenNamesAndMTU) {
  TW_ENTER_NETNS(ns);
  auto a = h3c::tun::Open("", 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Name(), "inode0");
  EXPECT_EQ((*a)->MTU().value_or(-1), 1400);
  auto b = h3c::tun::Open("", 0);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ((*b)->Name(), "inode1");
  auto c = h3c::tun::Open("twtun%d", 1280);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Name(), "twtun0");
  EXPECT_NE(testns::sh({"ip", "link", "show", "twtun0"}).find("mtu 1280"), std::string::npos);

  // Closing removes the interface.
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*a)->Close());
  EXPECT_EQ((*a)->Name(), "");
  EXPECT_EQ(testns::sh({"ip", "link", "show", "inode0"}).rfind("ERROR", 0), 0u);

  auto bad = h3c::tun::Open("a-name-far-too-long", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tun: create \"a-name-far-too-long\": interface name too long");
}


TEST(H3cTun, PacketsBothWaysWithTheKernel) {
  TW_ENTER_NETNS(ns);
  auto dev = h3c::tun::Open("twt%d", 0);
  ASSERT_TRUE(dev) << dev.error().message();
  auto& d = **dev;
  std::string name = d.Name();
  ASSERT_EQ(testns::sh({"ip", "addr", "add", "198.18.1.1/24", "dev", name}), "");
  ASSERT_EQ(testns::sh({"ip", "link", "set", name, "up"}), "");
  Watchdog dog(d, 10s);

  // Device to kernel and back: an echo request written to the device is answered by the
  // kernel through the device.
  auto req = ipv4(1, "198.18.1.2", "198.18.1.1", icmp_echo(0x1234, 7, "tarn wick ping"));
  auto w = d.Write(req);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, req.size());
  auto reply = read_ipv4(d, 1);
  ASSERT_GE(reply.size(), 28u + 14);
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(std::memcmp(&reply[12], &req[16], 4), 0);
  EXPECT_EQ(std::string(reply.begin() + 28, reply.end()), "tarn wick ping");

  // Kernel socket to device: a UDP datagram to the far side comes out whole.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  to.sin_addr.s_addr = addr("198.18.1.2");
  std::string msg = "datagram for the tunnel";
  ASSERT_EQ(::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(msg.size()));
  auto udp = read_ipv4(d, 17);
  ASSERT_EQ(udp.size(), 28 + msg.size());
  EXPECT_EQ(std::string(udp.begin() + 28, udp.end()), msg);

  // A 1400-byte packet into a 100-byte buffer gives its first 100 bytes; the rest is gone,
  // and the next read is the next packet.
  std::string big(1400 - 28, 'b');
  ASSERT_GT(::sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_GT(::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  auto cut = read_ipv4(d, 17, 100);
  ASSERT_EQ(cut.size(), 100u);
  EXPECT_EQ(cut[2] << 8 | cut[3], 1400);  // the header still tells the full length
  auto next = read_ipv4(d, 17);
  ASSERT_EQ(next.size(), 28 + msg.size());
  ::close(s);

  // Kernel-bound UDP written to the device reaches a socket.
  int r = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7777);
  at.sin_addr.s_addr = addr("198.18.1.1");
  ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  std::string back = "from the tunnel";
  Bytes udp_hdr(8 + back.size());
  udp_hdr[0] = 0x13, udp_hdr[1] = 0x88;  // source port 5000
  udp_hdr[2] = 7777 >> 8, udp_hdr[3] = 7777 & 0xff;
  udp_hdr[4] = static_cast<uint8_t>(udp_hdr.size() >> 8), udp_hdr[5] = static_cast<uint8_t>(udp_hdr.size());
  std::memcpy(&udp_hdr[8], back.data(), back.size());  // checksum 0: none, allowed over IPv4
  ASSERT_TRUE(d.Write(ipv4(17, "198.18.1.2", "198.18.1.1", udp_hdr)));
  timeval tv{5, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char got[100];
  ssize_t n = ::recv(r, got, sizeof got, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(back.size()));
  EXPECT_EQ(std::string(got, n), back);
  ::close(r);

  // Empty buffers and packets do nothing.
  EXPECT_EQ(d.Write({}).value_or(99), 0u);
  std::span<uint8_t> none;
  EXPECT_EQ(d.Read(none).value_or(99), 0u);
}

TEST(H3cTun, CloseWakesABlockedRead) {
  TW_ENTER_NETNS(ns);
  auto dev = h3c::tun::Open("", 0);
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

}  // namespace
