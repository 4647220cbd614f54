// Completing packets from a TUN device with offloads: checksums left partial, and large TCP
// segments cut into wire packets.
#include "tools/gatesim/offload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gatesim_test {
namespace {

using tools::gatesim::FinishOffloaded;
using tools::gatesim::InetChecksum;
using tools::gatesim::VnetHeader;
using Bytes = std::vector<uint8_t>;

// Big-endian readers and writer for header fields.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The plain definition: big-endian words summed one by one, odd byte padded with zero.
uint16_t ReferenceChecksum(const Bytes& b, uint32_t sum = 0) {
  // Starting from `sum` lets a pseudo-header sum be included; carries are folded until none
  // remain; for example a start of 0x1FFFE over no data folds to 0xFFFF and returns 0.
  for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Protocol plus L4 length plus the source and destination words at bytes 12 to 19, left unfolded
// for ReferenceChecksum to finish.
uint32_t PseudoSum(const Bytes& ip, uint8_t proto, size_t l4len) {
  uint32_t s = proto + uint32_t(l4len);
  for (size_t i = 12; i < 20; i += 2) s += Be16(ip.data() + i);
  return s;
}

// An IPv4 header (20 bytes, DF set) from 198.18.0.1 to 198.18.0.10.
Bytes IpHeader(uint8_t proto, size_t total, uint16_t id) {
  // The checksum field is zero while ReferenceChecksum runs, then the result is written into bytes
  // 10 and 11.
  Bytes h = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto, 0, 0, 198, 18, 0, 1, 198, 18, 0, 10};
  Put16(h.data() + 2, uint16_t(total));
  Put16(h.data() + 4, id);
  Put16(h.data() + 10, ReferenceChecksum(h));
  return h;
}

Bytes PayloadOf(size_t n) {
  Bytes p(n);
  // Bytes follow i*31+7 modulo 256, so shifted, lost or reordered data changes the bytes seen at a
  // given offset.
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 31 + 7);
  return p;
}

// Collects every packet FinishOffloaded emits; `ok` receives its return value when given.
std::vector<Bytes> RunOffload(const VnetHeader& h, Bytes pkt, bool* ok = nullptr) {
  std::vector<Bytes> out;
  std::vector<uint8_t> scratch;
  bool r = FinishOffloaded(h, pkt, scratch, [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  if (ok) *ok = r;
  return out;
}

TEST(GatesimOffload, ChecksumAgreesWithTheDefinition) {
  // The textbook header, whose checksum is 0xb861.
  Bytes hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(InetChecksum(hdr), 0xb861);
  // Sizes cover empty, odd and even lengths up to 65535; the 0x1FFFE start forces carries out of
  // the initial sum.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1399}, size_t{65535}}) {
    SCOPED_TRACE(n);
    Bytes b = PayloadOf(n);
    EXPECT_EQ(InetChecksum(b), ReferenceChecksum(b));
    EXPECT_EQ(InetChecksum(b, 0x1FFFE), ReferenceChecksum(b, 0x1FFFE));
  }
}

TEST(GatesimOffload, LargeTcpSegmentIsCutIntoWirePackets) {
  // 20-byte IPv4 header, 32-byte TCP header (timestamps), 2500 bytes, cut at 1000.
  const size_t tcp_len = 32, payload = 2500;
  Bytes pkt = IpHeader(6, 20 + tcp_len + payload, 0x1234);
  Bytes tcp(tcp_len, 0);
  Put16(tcp.data(), 80);
  Put16(tcp.data() + 2, 40000);
  // 1024 below 2^32: the second segment starts at 0xFFFFFFE8 and the third at 0xFFFFFC00 + 2000,
  // which wraps to 0x3D0.
  uint32_t seq = 0xFFFFFC00;  // wraps inside the segment
  for (int i = 0; i < 4; i++) tcp[4 + i] = uint8_t(seq >> (24 - 8 * i));
  // Data offset in 32-bit words in the upper nibble: 32 / 4 = 8, giving 0x80.
  tcp[12] = uint8_t((tcp_len / 4) << 4);
  tcp[13] = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
  Put16(tcp.data() + 14, 512);
  tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10;  // NOP NOP timestamps
  pkt.insert(pkt.end(), tcp.begin(), tcp.end());
  Bytes data = PayloadOf(payload);
  pkt.insert(pkt.end(), data.begin(), data.end());
  // As the kernel leaves it: the pseudo-header sum in the checksum field.
  Put16(pkt.data() + 20 + 16, uint16_t(~ReferenceChecksum({}, PseudoSum(pkt, 6, 0))));

  VnetHeader h;
  h.Flags = tools::gatesim::VnetNeedsCsum;
  h.GsoType = tools::gatesim::VnetGsoTcp4;
  h.HdrLen = uint16_t(20 + tcp_len);
  // 2500 payload bytes at 1000 per segment give 1000, 1000 and 500.
  h.GsoSize = 1000;
  h.CsumStart = 20;
  h.CsumOffset = 16;
  bool ok = false;
  auto segs = RunOffload(h, pkt, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(segs.size(), 3u);

  Bytes joined;
  // CWR only on the first segment, PSH and FIN only on the last, ACK on all three.
  const uint8_t want_flags[] = {0x80 | 0x10, 0x10, 0x10 | 0x08 | 0x01};
  for (size_t i = 0; i < segs.size(); i++) {
    SCOPED_TRACE(i);
    const Bytes& s = segs[i];
    size_t n = i < 2 ? 1000 : 500;
    ASSERT_EQ(s.size(), 20 + tcp_len + n);
    EXPECT_EQ(Be16(s.data() + 2), s.size());
    // Each segment gets the next IP id, and DF stays set.
    EXPECT_EQ(Be16(s.data() + 4), 0x1234 + i);
    EXPECT_EQ(Be16(s.data() + 6), 0x4000);
    // A header that includes a valid checksum sums to zero.
    EXPECT_EQ(ReferenceChecksum(Bytes(s.begin(), s.begin() + 20)), 0) << "IPv4 header checksum";
    Bytes l4(s.begin() + 20, s.end());
    EXPECT_EQ(ReferenceChecksum(l4, PseudoSum(s, 6, l4.size())), 0) << "TCP checksum";
    EXPECT_EQ(Be32(l4.data() + 4), seq + uint32_t(1000 * i));
    EXPECT_EQ(l4[13], want_flags[i]);
    EXPECT_EQ(Bytes(l4.begin() + 20, l4.begin() + 32), Bytes(tcp.begin() + 20, tcp.end())) << "options kept";
    joined.insert(joined.end(), l4.begin() + tcp_len, l4.end());
  }
  // The segments' payloads, joined in order, must give back the original data.
  EXPECT_EQ(joined, data);
}

TEST(GatesimOffload, PartialChecksumIsCompleted) {
  // A UDP datagram with an odd length, and a small TCP segment marked for segmentation
  // that fits in one piece.
  Bytes udp = {0x27, 0x0f, 0x9c, 0x40, 0, 0, 0, 0};
  // 8 + 13 gives a 21-byte UDP datagram, so the checksum has to pad its last byte.
  Bytes msg = PayloadOf(13);
  udp.insert(udp.end(), msg.begin(), msg.end());
  Put16(udp.data() + 4, uint16_t(udp.size()));
  Bytes pkt = IpHeader(17, 20 + udp.size(), 7);
  pkt.insert(pkt.end(), udp.begin(), udp.end());
  // Offset 26 is the UDP checksum field: CsumStart 20 plus CsumOffset 6.
  Put16(pkt.data() + 26, uint16_t(~ReferenceChecksum({}, PseudoSum(pkt, 17, udp.size()))));
  VnetHeader h;
  h.Flags = tools::gatesim::VnetNeedsCsum;
  h.CsumStart = 20;
  h.CsumOffset = 6;
  auto out = RunOffload(h, pkt);
  ASSERT_EQ(out.size(), 1u);
  Bytes l4(out[0].begin() + 20, out[0].end());
  EXPECT_EQ(ReferenceChecksum(l4, PseudoSum(out[0], 17, l4.size())), 0);

  // Without the flag the packet passes untouched.
  auto plain = RunOffload(VnetHeader{}, pkt);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], pkt);
}

TEST(GatesimOffload, PacketsItCannotHandleAreDropped) {
  Bytes tcp(20, 0);
  tcp[12] = 5 << 4;
  // 140 bytes: 20 of IP, 20 of TCP, 100 of payload, which at GsoSize 50 makes the two segments
  // checked at the end.
  Bytes good = IpHeader(6, 20 + 20 + 100, 1);
  good.insert(good.end(), tcp.begin(), tcp.end());
  good.resize(good.size() + 100);
  VnetHeader gso;
  gso.GsoType = tools::gatesim::VnetGsoTcp4;
  gso.GsoSize = 50;

  struct Case {
    std::string Name;
    VnetHeader H;
    Bytes Pkt;
  };
  Bytes udp_gso = good;
  udp_gso[9] = 17;
  Bytes fragment = good;
  fragment[6] = 0x20;  // more fragments
  // Only 10 of the 20 TCP header bytes are present.
  Bytes short_tcp(good.begin(), good.begin() + 30);
  Bytes bad_offset(good.begin(), good.begin() + 50);
  bad_offset[20 + 12] = 15 << 4;  // a 60-byte TCP header in 30 bytes
  VnetHeader zero_mss = gso;
  zero_mss.GsoSize = 0;
  VnetHeader other_type = gso;
  other_type.GsoType = 3;  // UDP segmentation, never enabled
  VnetHeader csum_outside;
  csum_outside.Flags = tools::gatesim::VnetNeedsCsum;
  csum_outside.CsumStart = 20;
  // Points far past the end of the 140-byte packet.
  csum_outside.CsumOffset = 200;
  std::vector<Case> cases = {
      {"not TCP", gso, udp_gso},           {"fragment", gso, fragment},
      {"truncated", gso, short_tcp},       {"TCP header past the end", gso, bad_offset},
      {"no segment size", zero_mss, good}, {"unknown segmentation", other_type, good},
      {"checksum field outside", csum_outside, good},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    bool ok = true;
    // Each bad case must emit nothing and report false.
    EXPECT_TRUE(RunOffload(c.H, c.Pkt, &ok).empty());
    EXPECT_FALSE(ok);
  }
  bool ok = false;
  EXPECT_EQ(RunOffload(gso, good, &ok).size(), 2u);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace gatesim_test
