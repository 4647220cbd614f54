// Completing packets from a TUN device with offloads: checksums left partial, and large TCP
// segments cut into wire packets.
#include "tools/gatesim/offload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gatesim_test {
namespace {

using tools::gatesim::finish_offloaded;
using tools::gatesim::inet_checksum;
using tools::gatesim::VnetHeader;
using Bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The plain definition: big-endian words summed one by one, odd byte padded with zero.
uint16_t reference_checksum(const Bytes& b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t pseudo_sum(const Bytes& ip, uint8_t proto, size_t l4len) {
  uint32_t s = proto + uint32_t(l4len);
  for (size_t i = 12; i < 20; i += 2) s += be16(ip.data() + i);
  return s;
}

// An IPv4 header (20 bytes, DF set) from 198.18.0.1 to 198.18.0.10.
Bytes ip_header(uint8_t proto, size_t total, uint16_t id) {
  Bytes h = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto, 0, 0, 198, 18, 0, 1, 198, 18, 0, 10};
  put16(h.data() + 2, uint16_t(total));
  put16(h.data() + 4, id);
  put16(h.data() + 10, reference_checksum(h));
  return h;
}

Bytes payload_of(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 31 + 7);
  return p;
}

std::vector<Bytes> run(const VnetHeader& h, Bytes pkt, bool* ok = nullptr) {
  std::vector<Bytes> out;
  std::vector<uint8_t> scratch;
  bool r = finish_offloaded(h, pkt, scratch, [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  if (ok) *ok = r;
  return out;
}

TEST(GatesimOffload, ChecksumAgreesWithTheDefinition) {
  // The textbook header, whose checksum is 0xb861.
  Bytes hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(inet_checksum(hdr), 0xb861);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1399}, size_t{65535}}) {
    SCOPED_TRACE(n);
    Bytes b = payload_of(n);
    EXPECT_EQ(inet_checksum(b), reference_checksum(b));
    EXPECT_EQ(inet_checksum(b, 0x1FFFE), reference_checksum(b, 0x1FFFE));
  }
}

TEST(GatesimOffload, LargeTcpSegmentIsCutIntoWirePackets) {
  // 20-byte IPv4 header, 32-byte TCP header (timestamps), 2500 bytes, cut at 1000.
  const size_t tcp_len = 32, payload = 2500;
  Bytes pkt = ip_header(6, 20 + tcp_len + payload, 0x1234);
  Bytes tcp(tcp_len, 0);
  put16(tcp.data(), 80);
  put16(tcp.data() + 2, 40000);
  uint32_t seq = 0xFFFFFC00;  // wraps inside the segment
  for (int i = 0; i < 4; i++) tcp[4 + i] = uint8_t(seq >> (24 - 8 * i));
  tcp[12] = uint8_t((tcp_len / 4) << 4);
  tcp[13] = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
  put16(tcp.data() + 14, 512);
  tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10;  // NOP NOP timestamps
  pkt.insert(pkt.end(), tcp.begin(), tcp.end());
  Bytes data = payload_of(payload);
  pkt.insert(pkt.end(), data.begin(), data.end());
  // As the kernel leaves it: the pseudo-header sum in the checksum field.
  put16(pkt.data() + 20 + 16, uint16_t(~reference_checksum({}, pseudo_sum(pkt, 6, 0))));

  VnetHeader h;
  h.flags = tools::gatesim::VnetNeedsCsum;
  h.gso_type = tools::gatesim::VnetGsoTcp4;
  h.hdr_len = uint16_t(20 + tcp_len);
  h.gso_size = 1000;
  h.csum_start = 20;
  h.csum_offset = 16;
  bool ok = false;
  auto segs = run(h, pkt, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(segs.size(), 3u);

  Bytes joined;
  const uint8_t want_flags[] = {0x80 | 0x10, 0x10, 0x10 | 0x08 | 0x01};
  for (size_t i = 0; i < segs.size(); i++) {
    SCOPED_TRACE(i);
    const Bytes& s = segs[i];
    size_t n = i < 2 ? 1000 : 500;
    ASSERT_EQ(s.size(), 20 + tcp_len + n);
    EXPECT_EQ(be16(s.data() + 2), s.size());
    EXPECT_EQ(be16(s.data() + 4), 0x1234 + i);
    EXPECT_EQ(be16(s.data() + 6), 0x4000);
    EXPECT_EQ(reference_checksum(Bytes(s.begin(), s.begin() + 20)), 0) << "IPv4 header checksum";
    Bytes l4(s.begin() + 20, s.end());
    EXPECT_EQ(reference_checksum(l4, pseudo_sum(s, 6, l4.size())), 0) << "TCP checksum";
    EXPECT_EQ(be32(l4.data() + 4), seq + uint32_t(1000 * i));
    EXPECT_EQ(l4[13], want_flags[i]);
    EXPECT_EQ(Bytes(l4.begin() + 20, l4.begin() + 32), Bytes(tcp.begin() + 20, tcp.end())) << "options kept";
    joined.insert(joined.end(), l4.begin() + tcp_len, l4.end());
  }
  EXPECT_EQ(joined, data);
}

TEST(GatesimOffload, PartialChecksumIsCompleted) {
  // A UDP datagram with an odd length, and a small TCP segment marked for segmentation
  // that fits in one piece.
  Bytes udp = {0x27, 0x0f, 0x9c, 0x40, 0, 0, 0, 0};
  Bytes msg = payload_of(13);
  udp.insert(udp.end(), msg.begin(), msg.end());
  put16(udp.data() + 4, uint16_t(udp.size()));
  Bytes pkt = ip_header(17, 20 + udp.size(), 7);
  pkt.insert(pkt.end(), udp.begin(), udp.end());
  put16(pkt.data() + 26, uint16_t(~reference_checksum({}, pseudo_sum(pkt, 17, udp.size()))));
  VnetHeader h;
  h.flags = tools::gatesim::VnetNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;
  auto out = run(h, pkt);
  ASSERT_EQ(out.size(), 1u);
  Bytes l4(out[0].begin() + 20, out[0].end());
  EXPECT_EQ(reference_checksum(l4, pseudo_sum(out[0], 17, l4.size())), 0);

  // Without the flag the packet passes untouched.
  auto plain = run(VnetHeader{}, pkt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], pkt);
}

TEST(GatesimOffload, PacketsItCannotHandleAreDropped) {
  Bytes tcp(20, 0);
  tcp[12] = 5 << 4;
  Bytes good = ip_header(6, 20 + 20 + 100, 1);
  good.insert(good.end(), tcp.begin(), tcp.end());
  good.resize(good.size() + 100);
  VnetHeader gso;
  gso.gso_type = tools::gatesim::VnetGsoTcp4;
  gso.gso_size = 50;

  struct Case {
    std::string name;
    VnetHeader h;
    Bytes pkt;
  };
  Bytes udp_gso = good;
  udp_gso[9] = 17;
  Bytes fragment = good;
  fragment[6] = 0x20;  // more fragments
  Bytes short_tcp(good.begin(), good.begin() + 30);
  Bytes bad_offset(good.begin(), good.begin() + 50);
  bad_offset[20 + 12] = 15 << 4;  // a 60-byte TCP header in 30 bytes
  VnetHeader zero_mss = gso;
  zero_mss.gso_size = 0;
  VnetHeader other_type = gso;
  other_type.gso_type = 3;  // UDP segmentation, never enabled
  VnetHeader csum_outside;
  csum_outside.flags = tools::gatesim::VnetNeedsCsum;
  csum_outside.csum_start = 20;
  csum_outside.csum_offset = 200;
  std::vector<Case> cases = {
      {"not TCP", gso, udp_gso},           {"fragment", gso, fragment},
      {"truncated", gso, short_tcp},       {"TCP header past the end", gso, bad_offset},
      {"no segment size", zero_mss, good}, {"unknown segmentation", other_type, good},
      {"checksum field outside", csum_outside, good},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    EXPECT_TRUE(run(c.h, c.pkt, &ok).empty());
    EXPECT_FALSE(ok);
  }
  bool ok = false;
  EXPECT_EQ(run(gso, good, &ok).size(), 2u);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace gatesim_test
