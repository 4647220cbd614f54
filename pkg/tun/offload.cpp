#include "pkg/tun/offload.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tun {

namespace {

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

uint16_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return uint16_t(s);
}

// The ones' complement sum of `b` as big-endian 16-bit words, folded to 16 bits. The sum is
// taken over native words eight bytes at a time and swapped at the end, which gives the
// same result (the sum does not depend on byte order apart from that swap).
uint16_t SumBe(std::span<const uint8_t> b) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    acc += (w & 0xFFFFFFFF) + (w >> 32);
  }
  for (; i + 2 <= b.size(); i += 2) {
    uint16_t w;
    std::memcpy(&w, b.data() + i, 2);
    acc += w;
  }
  if (i < b.size()) {
    uint8_t last[2] = {b[i], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  uint16_t native = Fold(acc);
  // Back from host order to the big-endian view.
  uint8_t bytes[2];
  std::memcpy(bytes, &native, 2);
  return Be16(bytes);
}

constexpr uint8_t TcpFin = 0x01, TcpPsh = 0x08, TcpAck = 0x10, TcpCwr = 0x80;

// What PlanCoalesced needs of a segment that may join a run.
struct Segment {
  size_t Headers = 0;  // IPv4 (20 bytes: no options) and TCP
  size_t Payload = 0;
  uint32_t Seq = 0;
  uint8_t Flags = 0;
  // The ones' complement sum of the payload as the segment's own checksum tells it, which
  // is the payload's true sum only when the segment is undamaged.
  uint16_t PayloadSum = 0;
};

// The pseudo-header words of a TCP/IPv4 packet whose TCP part is `tcp_len` bytes long.
uint32_t PseudoSum(const uint8_t* ip, size_t tcp_len) {
  uint32_t sum = 6 + uint32_t(tcp_len);
  for (size_t i = 12; i < 20; i += 2) sum += Be16(ip + i);
  return sum;
}

// A TCP/IPv4 segment without IP options, not a fragment, its length as the header says
// and its IP header checksum right; nullopt for anything else, which then goes to the
// kernel alone. The payload is not read: what its checksum claims is carried into the
// run's checksum instead (see PlanCoalesced).
std::optional<Segment> MergeableSegment(device::PacketView pkt) {
  const uint8_t* p = pkt.data();
  if (pkt.size() < 40 || p[0] != 0x45 || p[9] != 6) return std::nullopt;
  if (Be16(p + 2) != pkt.size() || (Be16(p + 6) & 0x3FFF)) return std::nullopt;
  const size_t doff = size_t(p[32] >> 4) * 4;
  if (doff < 20 || pkt.size() < 20 + doff) return std::nullopt;
  if (InetChecksum({p, 20}) != 0) return std::nullopt;
  // A right checksum makes pseudo-header + TCP header + payload sum to 0xFFFF, so the
  // payload sums to the complement of the rest.
  const uint16_t rest = Fold(uint64_t(PseudoSum(p, pkt.size() - 20)) + SumBe({p + 20, doff}));
  return Segment{20 + doff, pkt.size() - 20 - doff, Be32(p + 24), p[33], uint16_t(~rest)};
}

// Everything the kernel's own merging requires to be equal between two segments of a run:
// version, TOS (ECN marks), DF, TTL, protocol, addresses, ports, acknowledgement, header
// length, window, urgent pointer and options.
bool SameHeaders(device::PacketView a, device::PacketView b, size_t headers) {
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  // IP: version and TOS, then flags, TTL and protocol, then the addresses. TCP: ports, then
  // acknowledgement and header length, window, and urgent pointer with the options.
  return std::memcmp(x, y, 2) == 0 && std::memcmp(x + 6, y + 6, 4) == 0 && std::memcmp(x + 12, y + 12, 8) == 0 &&
         std::memcmp(x + 20, y + 20, 4) == 0 && std::memcmp(x + 28, y + 28, 5) == 0 &&
         std::memcmp(x + 34, y + 34, 2) == 0 && std::memcmp(x + 38, y + 38, headers - 38) == 0;
}

}  // namespace

uint16_t InetChecksum(std::span<const uint8_t> b, uint32_t sum) {
  return uint16_t(~Fold(uint64_t(SumBe(b)) + sum));
}

bool FinishOffloaded(const VnetHeader& h, std::span<uint8_t> pkt, std::vector<uint8_t>& scratch, const PacketSink& out) {
  if (h.GsoType == VnetGsoNone) {
    if (h.Flags & VnetNeedsCsum) {
      size_t at = size_t(h.CsumStart) + h.CsumOffset;
      if (h.CsumStart >= pkt.size() || at + 2 > pkt.size()) return false;
      // The field already holds the pseudo-header sum; summing over it completes it. A
      // result of zero goes out as 0xFFFF, as the kernel does it (the same value in ones'
      // complement, and "no checksum" would mean something else to UDP).
      uint16_t c = InetChecksum(pkt.subspan(h.CsumStart));
      Put16(pkt.data() + at, c ? c : 0xFFFF);
    }
    out(pkt);
    return true;
  }
  if (h.GsoType != VnetGsoTcp4 || h.GsoSize == 0) return false;

  const uint8_t* p = pkt.data();
  if (pkt.size() < 20 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  if (ihl < 20 || pkt.size() < ihl + 20) return false;
  if (Be16(p + 6) & 0x3FFF) return false;  // a fragment cannot be a TCP segment to cut
  size_t doff = size_t(p[ihl + 12] >> 4) * 4;
  size_t headers = ihl + doff;
  if (doff < 20 || pkt.size() < headers) return false;

  const size_t payload = pkt.size() - headers;
  const size_t mss = h.GsoSize;
  const uint16_t id = Be16(p + 4);
  const uint32_t seq = Be32(p + ihl + 4);
  const uint8_t flags = p[ihl + 13];
  // Pseudo-header words that every segment shares: addresses and protocol.
  uint32_t pseudo = 0;
  for (size_t i = 12; i < 20; i += 2) pseudo += Be16(p + i);
  pseudo += 6;

  size_t i = 0;
  for (size_t off = 0; off < payload || (off == 0 && payload == 0); off += mss, i++) {
    size_t n = std::min(mss, payload - off);
    bool last = off + n >= payload;
    scratch.resize(headers + n);
    uint8_t* s = scratch.data();
    std::memcpy(s, p, headers);
    std::memcpy(s + headers, p + headers + off, n);
    Put16(s + 2, uint16_t(headers + n));
    Put16(s + 4, uint16_t(id + i));
    Put16(s + 10, 0);
    Put16(s + 10, InetChecksum({s, ihl}));
    uint8_t* t = s + ihl;
    Put32(t + 4, seq + uint32_t(off));
    uint8_t f = flags;
    if (!last) f &= uint8_t(~(TcpFin | TcpPsh));
    if (i > 0) f &= uint8_t(~TcpCwr);
    t[13] = f;
    Put16(t + 16, 0);
    Put16(t + 16, InetChecksum({t, doff + n}, pseudo + uint32_t(doff + n)));
    out(scratch);
    if (payload == 0) break;
  }
  return true;
}

size_t PlanCoalesced(std::span<const device::PacketView> pkts, std::vector<uint8_t>& head) {
  head.assign(sizeof(VnetHeader), 0);
  if (pkts.size() < 2) return pkts.size();
  auto first = MergeableSegment(pkts[0]);
  // Only pure data segments start a run; PSH may end one.
  if (!first || first->Flags != TcpAck || first->Payload == 0) return 1;
  const size_t mss = first->Payload;
  size_t total = first->Headers + mss;
  uint32_t next_seq = first->Seq + uint32_t(mss);
  size_t n = 1;
  uint8_t last_flags = first->Flags;
  uint64_t payload_sum = first->PayloadSum;
  for (; n < pkts.size(); n++) {
    auto s = MergeableSegment(pkts[n]);
    if (!s || s->Headers != first->Headers || s->Seq != next_seq || s->Payload == 0 || s->Payload > mss) break;
    if ((s->Flags & ~TcpPsh) != TcpAck || total + s->Payload > MaxCoalesced) break;
    if (!SameHeaders(pkts[0], pkts[n], first->Headers)) break;
    // A payload that starts at an odd offset of the run adds its sum with the bytes swapped.
    const bool odd = (total - first->Headers) & 1;
    payload_sum += odd ? uint16_t(s->PayloadSum << 8 | s->PayloadSum >> 8) : s->PayloadSum;
    total += s->Payload;
    next_seq += uint32_t(s->Payload);
    last_flags = s->Flags;
    // A short segment or a push ends the run, as it ends the sender's burst.
    if (s->Payload < mss || (s->Flags & TcpPsh)) {
      n++;
      break;
    }
  }
  if (n < 2) return 1;

  VnetHeader h;
  h.GsoType = VnetGsoTcp4;
  h.HdrLen = uint16_t(first->Headers);
  h.GsoSize = uint16_t(mss);
  head.resize(sizeof h + first->Headers);
  std::memcpy(head.data(), &h, sizeof h);
  uint8_t* ip = head.data() + sizeof h;
  std::memcpy(ip, pkts[0].data(), first->Headers);
  Put16(ip + 2, uint16_t(total));
  Put16(ip + 10, 0);
  Put16(ip + 10, InetChecksum({ip, 20}));
  uint8_t* tcp = ip + 20;
  tcp[13] = uint8_t(TcpAck | (last_flags & TcpPsh));
  // A complete checksum, built from what each part's own checksum says of its payload:
  // the kernel checks it against the bytes (no "checksum needed" flag), so a part damaged
  // on the way fails that check and the whole run is dropped, as the part alone would be.
  Put16(tcp + 16, 0);
  Put16(tcp + 16, InetChecksum({tcp, first->Headers - 20}, Fold(PseudoSum(ip, total - 20) + payload_sum)));
  return n;
}

size_t PlanCoalesced(std::span<const device::Packet> pkts, std::vector<uint8_t>& head) {
  thread_local std::vector<device::PacketView> views;
  views.assign(pkts.begin(), pkts.end());
  return PlanCoalesced(views, head);
}

void WriteCoalesced(std::span<const device::Packet> run, std::span<const uint8_t> head, std::span<uint8_t> out) {
  // The head's headers already describe the whole run, checksums complete.
  const size_t headers = head.size() - sizeof(VnetHeader);
  std::memcpy(out.data(), head.data() + sizeof(VnetHeader), headers);
  size_t at = headers;
  for (const auto& pkt : run) {
    std::memcpy(out.data() + at, pkt.data() + headers, pkt.size() - headers);
    at += pkt.size() - headers;
  }
}

}  // namespace tun
