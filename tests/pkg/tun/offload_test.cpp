// Packets of a TUN device with offloads: checksums left partial and large TCP segments cut
// into wire packets on the way out of the kernel, runs of segments merged on the way in.
#include "pkg/tun/offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tun_test {
namespace {

using tun::FinishOffloaded;
using tun::InetChecksum;
using tun::VnetHeader;
using Bytes = std::vector<uint8_t>;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The plain definition: big-endian words summed one by one, odd byte padded with zero.
uint16_t ReferenceChecksum(const Bytes& b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

uint32_t PseudoSum(const Bytes& ip, uint8_t proto, size_t l4len) {
  uint32_t s = proto + uint32_t(l4len);
  for (size_t i = 12; i < 20; i += 2) s += Be16(ip.data() + i);
  return s;
}

// An IPv4 header (20 bytes, DF set) from 198.18.0.1 to 198.18.0.10.
Bytes IpHeader(uint8_t proto, size_t total, uint16_t id) {
  Bytes h = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto, 0, 0, 198, 18, 0, 1, 198, 18, 0, 10};
  Put16(h.data() + 2, uint16_t(total));
  Put16(h.data() + 4, id);
  Put16(h.data() + 10, ReferenceChecksum(h));
  return h;
}

Bytes PayloadOf(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 31 + 7);
  return p;
}

std::vector<Bytes> RunOffload(const VnetHeader& h, Bytes pkt, bool* ok = nullptr) {
  std::vector<Bytes> out;
  std::vector<uint8_t> scratch;
  bool r = FinishOffloaded(h, pkt, scratch, [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  if (ok) *ok = r;
  return out;
}

TEST(TunOffload, ChecksumAgreesWithTheDefinition) {
  // The textbook header, whose checksum is 0xb861.
  Bytes hdr = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(InetChecksum(hdr), 0xb861);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1399}, size_t{65535}}) {
    SCOPED_TRACE(n);
    Bytes b = PayloadOf(n);
    EXPECT_EQ(InetChecksum(b), ReferenceChecksum(b));
    EXPECT_EQ(InetChecksum(b, 0x1FFFE), ReferenceChecksum(b, 0x1FFFE));
  }
}

TEST(TunOffload, LargeTcpSegmentIsCutIntoWirePackets) {
  // 20-byte IPv4 header, 32-byte TCP header (timestamps), 2500 bytes, cut at 1000.
  const size_t tcp_len = 32, payload = 2500;
  Bytes pkt = IpHeader(6, 20 + tcp_len + payload, 0x1234);
  Bytes tcp(tcp_len, 0);
  Put16(tcp.data(), 80);
  Put16(tcp.data() + 2, 40000);
  uint32_t seq = 0xFFFFFC00;  // wraps inside the segment
  for (int i = 0; i < 4; i++) tcp[4 + i] = uint8_t(seq >> (24 - 8 * i));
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
  h.Flags = tun::VnetNeedsCsum;
  h.GsoType = tun::VnetGsoTcp4;
  h.HdrLen = uint16_t(20 + tcp_len);
  h.GsoSize = 1000;
  h.CsumStart = 20;
  h.CsumOffset = 16;
  bool ok = false;
  auto segs = RunOffload(h, pkt, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(segs.size(), 3u);

  Bytes joined;
  const uint8_t want_flags[] = {0x80 | 0x10, 0x10, 0x10 | 0x08 | 0x01};
  for (size_t i = 0; i < segs.size(); i++) {
    SCOPED_TRACE(i);
    const Bytes& s = segs[i];
    size_t n = i < 2 ? 1000 : 500;
    ASSERT_EQ(s.size(), 20 + tcp_len + n);
    EXPECT_EQ(Be16(s.data() + 2), s.size());
    EXPECT_EQ(Be16(s.data() + 4), 0x1234 + i);
    EXPECT_EQ(Be16(s.data() + 6), 0x4000);
    EXPECT_EQ(ReferenceChecksum(Bytes(s.begin(), s.begin() + 20)), 0) << "IPv4 header checksum";
    Bytes l4(s.begin() + 20, s.end());
    EXPECT_EQ(ReferenceChecksum(l4, PseudoSum(s, 6, l4.size())), 0) << "TCP checksum";
    EXPECT_EQ(Be32(l4.data() + 4), seq + uint32_t(1000 * i));
    EXPECT_EQ(l4[13], want_flags[i]);
    EXPECT_EQ(Bytes(l4.begin() + 20, l4.begin() + 32), Bytes(tcp.begin() + 20, tcp.end())) << "options kept";
    joined.insert(joined.end(), l4.begin() + tcp_len, l4.end());
  }
  EXPECT_EQ(joined, data);
}

TEST(TunOffload, PartialChecksumIsCompleted) {
  // A UDP datagram with an odd length, and a small TCP segment marked for segmentation
  // that fits in one piece.
  Bytes udp = {0x27, 0x0f, 0x9c, 0x40, 0, 0, 0, 0};
  Bytes msg = PayloadOf(13);
  udp.insert(udp.end(), msg.begin(), msg.end());
  Put16(udp.data() + 4, uint16_t(udp.size()));
  Bytes pkt = IpHeader(17, 20 + udp.size(), 7);
  pkt.insert(pkt.end(), udp.begin(), udp.end());
  Put16(pkt.data() + 26, uint16_t(~ReferenceChecksum({}, PseudoSum(pkt, 17, udp.size()))));
  VnetHeader h;
  h.Flags = tun::VnetNeedsCsum;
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

TEST(TunOffload, PacketsItCannotHandleAreDropped) {
  Bytes tcp(20, 0);
  tcp[12] = 5 << 4;
  Bytes good = IpHeader(6, 20 + 20 + 100, 1);
  good.insert(good.end(), tcp.begin(), tcp.end());
  good.resize(good.size() + 100);
  VnetHeader gso;
  gso.GsoType = tun::VnetGsoTcp4;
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
  Bytes short_tcp(good.begin(), good.begin() + 30);
  Bytes bad_offset(good.begin(), good.begin() + 50);
  bad_offset[20 + 12] = 15 << 4;  // a 60-byte TCP header in 30 bytes
  VnetHeader zero_mss = gso;
  zero_mss.GsoSize = 0;
  VnetHeader other_type = gso;
  other_type.GsoType = 3;  // UDP segmentation, never enabled
  VnetHeader csum_outside;
  csum_outside.Flags = tun::VnetNeedsCsum;
  csum_outside.CsumStart = 20;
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
    EXPECT_TRUE(RunOffload(c.H, c.Pkt, &ok).empty());
    EXPECT_FALSE(ok);
  }
  bool ok = false;
  EXPECT_EQ(RunOffload(gso, good, &ok).size(), 2u);
  EXPECT_TRUE(ok);
}

// A wire segment from 198.18.0.1:80 to 198.18.0.10:40000 with timestamps, both checksums
// right; `id` is its IPv4 identification.
Bytes WireSegment(uint32_t seq, size_t payload, uint8_t flags = 0x10, uint16_t id = 1) {
  const size_t tcp_len = 32;
  Bytes pkt = IpHeader(6, 20 + tcp_len + payload, id);
  Bytes tcp(tcp_len, 0);
  Put16(tcp.data(), 80);
  Put16(tcp.data() + 2, 40000);
  for (int i = 0; i < 4; i++) tcp[4 + i] = uint8_t(seq >> (24 - 8 * i));
  tcp[8] = 0x11, tcp[11] = 0x22;  // acknowledgement
  tcp[12] = uint8_t((tcp_len / 4) << 4);
  tcp[13] = flags;
  Put16(tcp.data() + 14, 512);
  tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10, tcp[27] = 5;  // NOP NOP timestamps
  Bytes data = PayloadOf(payload);
  for (auto& b : data) b = uint8_t(b + seq);
  tcp.insert(tcp.end(), data.begin(), data.end());
  Put16(tcp.data() + 16, ReferenceChecksum(tcp, PseudoSum(pkt, 6, tcp.size())));
  pkt.insert(pkt.end(), tcp.begin(), tcp.end());
  return pkt;
}

// Fixes both checksums after a test changed a header field.
Bytes Resum(Bytes pkt) {
  Put16(pkt.data() + 10, 0);
  Put16(pkt.data() + 10, ReferenceChecksum(Bytes(pkt.begin(), pkt.begin() + 20)));
  Put16(pkt.data() + 36, 0);
  Bytes l4(pkt.begin() + 20, pkt.end());
  Put16(pkt.data() + 36, ReferenceChecksum(l4, PseudoSum(pkt, 6, l4.size())));
  return pkt;
}

std::vector<device::PacketView> Views(const std::vector<device::Packet>& pkts) { return {pkts.begin(), pkts.end()}; }

std::vector<device::Packet> SegmentRun(uint32_t seq, std::vector<size_t> sizes, uint8_t last_flags = 0x10) {
  std::vector<device::Packet> out;
  for (size_t i = 0; i < sizes.size(); i++) {
    out.push_back(WireSegment(seq, sizes[i], i + 1 == sizes.size() ? last_flags : 0x10, uint16_t(100 + i)));
    seq += uint32_t(sizes[i]);
  }
  return out;
}

TEST(TunOffload, ARunGoesInAsOneSegmentThatCutsBackIntoTheSamePackets) {
  // The sequence number wraps inside the run; the last segment is short and pushes.
  auto pkts = SegmentRun(0xFFFFF000, {1000, 1000, 1000, 1000, 300}, 0x18);
  pkts.push_back(WireSegment(0xFFFFF000 + 4300, 1000));  // not part of it: after the push
  std::vector<uint8_t> head;
  ASSERT_EQ(tun::PlanCoalesced(Views(pkts), head), 5u);
  ASSERT_EQ(head.size(), sizeof(VnetHeader) + 52);
  VnetHeader h;
  std::memcpy(&h, head.data(), sizeof h);
  // No "checksum needed": the checksum is complete, and the kernel checks it.
  EXPECT_EQ(h.Flags, 0);
  EXPECT_EQ(h.GsoType, tun::VnetGsoTcp4);
  EXPECT_EQ(h.GsoSize, 1000);
  EXPECT_EQ(h.HdrLen, 52);
  EXPECT_EQ(h.CsumStart, 0);
  EXPECT_EQ(h.CsumOffset, 0);

  // What the kernel receives: the head's headers and the payloads, in order.
  Bytes merged(head.begin() + sizeof h, head.end());
  for (size_t i = 0; i < 5; i++) merged.insert(merged.end(), pkts[i].begin() + 52, pkts[i].end());
  EXPECT_EQ(Be16(merged.data() + 2), merged.size());
  EXPECT_EQ(ReferenceChecksum(Bytes(merged.begin(), merged.begin() + 20)), 0) << "IPv4 header checksum";
  EXPECT_EQ(merged[33], 0x18) << "the last segment's push";
  Bytes l4(merged.begin() + 20, merged.end());
  EXPECT_EQ(ReferenceChecksum(l4, PseudoSum(merged, 6, l4.size())), 0) << "TCP checksum of the whole run";
  // Cut as the kernel would cut it, it is the same five packets again, byte for byte.
  auto back = RunOffload(h, merged);
  ASSERT_EQ(back.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(back[i], pkts[i]) << "segment " << i;

  // A lone packet goes whole behind a zero header; nothing at all is nothing.
  auto views = Views(pkts);
  EXPECT_EQ(tun::PlanCoalesced(std::span(views).subspan(5), head), 1u);
  EXPECT_EQ(head, Bytes(sizeof(VnetHeader), 0));
  EXPECT_EQ(tun::PlanCoalesced(std::span<const device::PacketView>(), head), 0u);
}

// For a stack that takes large segments as plain packets, the run becomes one packet whose
// checksums verify by the definition; a part that was damaged after its checksum was made
// leaves the whole failing that check, so the receiver still drops it.
TEST(TunOffload, ARunWrittenAsOnePacketVerifiesUnlessAPartWasDamaged) {
  struct Case {
    std::string Name;
    std::vector<size_t> Sizes;
    int Damage;  // index of the part with one payload byte changed, or -1
  };
  const std::vector<Case> cases = {
      {"even parts", {1000, 1000, 1000, 400}, -1},
      {"odd parts start at odd offsets", {999, 999, 999, 998}, -1},
      {"odd last part", {1000, 1000, 7}, -1},
      {"a damaged part", {1000, 1000, 1000}, 1},
      {"a damaged part at an odd offset", {999, 999, 999}, 1},
  };
  for (const auto& c : cases) {
    auto pkts = SegmentRun(0x1000, c.Sizes, 0x18);
    std::vector<uint8_t> head;
    ASSERT_EQ(tun::PlanCoalesced(pkts, head), pkts.size()) << c.Name;
    if (c.Damage >= 0) pkts[size_t(c.Damage)][60] ^= 0x40;
    const size_t headers = head.size() - sizeof(VnetHeader);
    Bytes want(head.begin() + sizeof(VnetHeader), head.end());
    for (auto& p : pkts) want.insert(want.end(), p.begin() + long(headers), p.end());
    Bytes out(want.size());
    tun::WriteCoalesced(pkts, head, out);
    EXPECT_EQ(ReferenceChecksum(Bytes(out.begin(), out.begin() + 20)), 0) << c.Name;
    Bytes l4(out.begin() + 20, out.end());
    const bool verifies = ReferenceChecksum(l4, PseudoSum(out, 6, l4.size())) == 0;
    EXPECT_EQ(verifies, c.Damage < 0) << c.Name;
    // Apart from the checksum, exactly the head's headers and the payloads in order.
    Put16(out.data() + 36, 0);
    Put16(want.data() + 36, 0);
    EXPECT_EQ(out, want) << c.Name;
  }
}

TEST(TunOffload, OnlyWhatTheKernelWouldMergeIsMerged) {
  struct Case {
    std::string Name;
    std::vector<device::Packet> Pkts;
    size_t Want;
  };
  auto changed = [](std::vector<device::Packet> pkts, size_t which, size_t at, uint8_t value) {
    pkts[which][at] = value;
    pkts[which] = Resum(pkts[which]);
    return pkts;
  };
  auto three = SegmentRun(5000, {1000, 1000, 1000});
  auto gap = three;
  gap[2] = WireSegment(5000 + 2001, 1000);
  auto bad_ip = three;
  bad_ip[1][4] ^= 1;  // the identification, without fixing the header checksum
  auto udp = three;
  udp[0][9] = 17;
  auto with_ip_options = three;
  with_ip_options[0][0] = 0x46;
  auto too_long = SegmentRun(1, std::vector<size_t>(50, 1400));
  std::vector<Case> cases = {
      {"a run of three", three, 3},
      {"a gap in the sequence", gap, 2},
      {"a damaged IP header", bad_ip, 1},
      {"another port", changed(three, 1, 21, 81), 1},
      {"another acknowledgement", changed(three, 1, 31, 0x23), 1},
      {"another window", changed(three, 1, 35, 1), 1},
      {"another timestamp", changed(three, 1, 47, 6), 1},
      {"another TOS (an ECN mark)", changed(three, 1, 1, 3), 1},
      {"a fragment", changed(three, 1, 6, 0x20), 1},
      {"the first pushes", changed(three, 0, 33, 0x18), 1},
      {"a FIN", changed(three, 1, 33, 0x11), 1},
      {"a SYN first", changed(three, 0, 33, 0x12), 1},
      {"a longer second", SegmentRun(5000, {1000, 1400}), 1},
      {"a short second ends it", SegmentRun(5000, {1000, 500, 500}), 2},
      {"a push ends it", [] {
         auto p = SegmentRun(5000, {1000, 1000, 1000});
         p[1][33] = 0x18;
         p[1] = Resum(p[1]);
         return p;
       }(),
       2},
      {"not TCP", udp, 1},
      {"IP options", with_ip_options, 1},
      {"no more than one IPv4 packet holds", too_long, (65535 - 52) / 1400},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> head;
    EXPECT_EQ(tun::PlanCoalesced(Views(c.Pkts), head), c.Want);
    EXPECT_EQ(head.size(), sizeof(VnetHeader) + (c.Want > 1 ? 52 : 0));
  }
}

// The run's checksum is made from what each part's checksum says, without reading the
// payloads: it holds for the merged segment exactly when every part's held, whatever the
// sizes (odd ones put payloads at odd offsets), so the kernel drops a run with a part
// damaged on the way instead of taking the damage in.
TEST(TunOffload, ARunsChecksumHoldsOnlyWhenEveryPartsDid) {
  struct Case {
    std::string Name;
    std::vector<size_t> Sizes;
    size_t Part;  // the part to damage
    size_t At;    // offset in that packet; 0 leaves it undamaged
  };
  const std::vector<Case> cases = {
      {"even sizes", {1000, 1000, 1000}, 0, 0},
      {"odd sizes", {999, 999, 999, 501}, 0, 0},
      {"one byte each", {1, 1, 1, 1, 1}, 0, 0},
      {"the longest run", std::vector<size_t>((65535 - 52) / 1361, 1361), 0, 0},
      {"a payload byte of the first", {1000, 1000, 1000}, 0, 52},
      {"a payload byte in the middle", {1000, 1000, 1000}, 1, 600},
      {"the last byte of the last", {999, 999, 999, 501}, 3, 52 + 500},
      {"a payload byte at an odd offset", {999, 999, 999, 501}, 1, 52 + 1},
      {"a part's checksum field", {999, 999, 999}, 2, 36},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto pkts = SegmentRun(7000, c.Sizes);
    if (c.At) pkts[c.Part][c.At] ^= 0x5A;
    std::vector<uint8_t> head;
    const size_t n = tun::PlanCoalesced(Views(pkts), head);
    ASSERT_EQ(n, pkts.size()) << "damage the payload's checksum hides still merges";
    Bytes merged(head.begin() + sizeof(VnetHeader), head.end());
    for (size_t i = 0; i < n; i++) merged.insert(merged.end(), pkts[i].begin() + 52, pkts[i].end());
    Bytes l4(merged.begin() + 20, merged.end());
    const bool holds = ReferenceChecksum(l4, PseudoSum(merged, 6, l4.size())) == 0;
    EXPECT_EQ(holds, c.At == 0);
  }
}

}  // namespace
}  // namespace tun_test
