/*
 * Builds IPv4 UDP datagrams and ICMP echo requests with valid checksums, parses received packets
 * while verifying their checksums, and uses c-ares to encode DNS queries and decode A-record
 * replies. Sum16 and Fold make up the Internet checksum used both to build and to check packets;
 * Pseudo adds the UDP pseudo-header, and IpPacket wraps each body in a 20-byte header.
 */
#include "packets.hpp"

#include <ares.h>
#include <netdb.h>

#include <cstring>

namespace gatesim_test {

namespace {

// Sums big-endian 16-bit words, padding an odd last byte with zero, and leaves the total unfolded
// so it can continue from a Pseudo sum.
uint32_t Sum16(const uint8_t* b, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(b[i] << 8 | b[i + 1]);
  if (n & 1) s += uint32_t(b[n - 1] << 8);
  return s;
}

uint16_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

void Put16(uint8_t* b, uint16_t v) {
  b[0] = uint8_t(v >> 8);
  b[1] = uint8_t(v);
}
uint16_t Get16(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }

std::vector<uint8_t> IpPacket(rt::IP src, rt::IP dst, int proto, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(20 + body.size());
  p[0] = 0x45;
  Put16(&p[2], uint16_t(p.size()));
  // Fixed id 0x4242, no flags, TTL 64; the header checksum covers only these 20 bytes, so it is
  // computed before the body is copied in.
  Put16(&p[4], 0x4242);
  p[8] = 64;
  p[9] = uint8_t(proto);
  std::memcpy(&p[12], src.as4().data(), 4);
  std::memcpy(&p[16], dst.as4().data(), 4);
  Put16(&p[10], Fold(Sum16(p.data(), 20)));
  std::memcpy(p.data() + 20, body.data(), body.size());
  return p;
}

uint32_t Pseudo(rt::IP src, rt::IP dst, int proto, size_t len) {
  uint8_t ph[12] = {};
  std::memcpy(ph, src.as4().data(), 4);
  std::memcpy(ph + 4, dst.as4().data(), 4);
  ph[9] = uint8_t(proto);
  Put16(ph + 10, uint16_t(len));
  return Sum16(ph, 12);
}

}  // namespace

std::vector<uint8_t> UdpPacket(rt::IP src, rt::IP dst, uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> u(8 + payload.size());
  Put16(&u[0], sport);
  Put16(&u[2], dport);
  Put16(&u[4], uint16_t(u.size()));
  std::memcpy(u.data() + 8, payload.data(), payload.size());
  uint16_t c = Fold(Sum16(u.data(), u.size(), Pseudo(src, dst, 17, u.size())));
  // A computed zero is sent as 0xFFFF, because a zero UDP checksum field means none was computed;
  // ParsePacket accepts such a zero field.
  Put16(&u[6], c == 0 ? 0xffff : c);
  return IpPacket(src, dst, 17, u);
}

std::vector<uint8_t> IcmpEcho(rt::IP src, rt::IP dst, uint16_t id, uint16_t seq, const std::string& data) {
  std::vector<uint8_t> m(8 + data.size());
  m[0] = 8;
  Put16(&m[4], id);
  Put16(&m[6], seq);
  std::memcpy(m.data() + 8, data.data(), data.size());
  // ICMP's checksum covers only the message, with no pseudo-header, and is computed while its
  // field is zero.
  Put16(&m[2], Fold(Sum16(m.data(), m.size())));
  return IpPacket(src, dst, 1, m);
}

std::optional<Parsed> ParsePacket(const std::vector<uint8_t>& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(p[0] & 15) * 4, total = Get16(&p[2]);
  // Rejects non-IPv4 packets, headers under 20 bytes, and a total length that is longer than the
  // buffer or shorter than the header; bytes past the total length are ignored.
  if (ihl < 20 || total > p.size() || total < ihl) return std::nullopt;
  Parsed r;
  r.Src = IP4At(&p[12]);
  r.Dst = IP4At(&p[16]);
  r.Proto = p[9];
  bool ip_ok = Fold(Sum16(p.data(), ihl)) == 0;
  const uint8_t* b = p.data() + ihl;
  size_t n = total - ihl;
  // UDP and ICMP need their 8-byte headers; shorter bodies and other protocols keep the whole body
  // as Payload.
  if (r.Proto == 17 && n >= 8) {
    r.Sport = Get16(b);
    r.Dport = Get16(b + 2);
    bool udp_ok = Get16(b + 6) == 0 || Fold(Sum16(b, n, Pseudo(r.Src, r.Dst, 17, n))) == 0;
    r.ChecksumsOk = ip_ok && udp_ok;
    r.Payload.assign(b + 8, b + n);
  } else if (r.Proto == 1 && n >= 8) {
    r.IcmpType = b[0];
    r.IcmpId = Get16(b + 4);
    r.IcmpSeq = Get16(b + 6);
    r.ChecksumsOk = ip_ok && Fold(Sum16(b, n)) == 0;
    r.Payload.assign(b + 8, b + n);
  } else {
    r.ChecksumsOk = ip_ok;
    r.Payload.assign(b, b + n);
  }
  return r;
}

std::vector<uint8_t> DnsQuery(const std::string& name, int type, uint16_t id) {
  unsigned char* buf = nullptr;
  int len = 0;
  // Class 1 (IN) with recursion desired; an encoding failure returns an empty vector.
  if (ares_create_query(name.c_str(), 1, type, id, 1, &buf, &len, 0) != ARES_SUCCESS) return {};
  std::vector<uint8_t> out(buf, buf + len);
  ares_free_string(buf);
  return out;
}

std::optional<DnsReply> ParseDnsReply(const std::vector<uint8_t>& m) {
  if (m.size() < 12) return std::nullopt;
  DnsReply r;
  r.Id = Get16(&m[0]);
  r.Qr = (m[2] & 0x80) != 0;
  r.Rcode = m[3] & 15;
  r.Answers = Get16(&m[6]);
  hostent* he = nullptr;
  ares_addrttl ttls[8];
  int n = 8;
  // Up to 8 addresses are collected; if c-ares cannot parse the reply, A stays empty but the
  // header fields are still returned.
  if (ares_parse_a_reply(m.data(), int(m.size()), &he, ttls, &n) == ARES_SUCCESS) {
    for (int i = 0; i < n; i++) {
      r.A.push_back(IP4At(reinterpret_cast<const uint8_t*>(&ttls[i].ipaddr)).text());
    }
    ares_free_hostent(he);
  }
  return r;
}

}  // namespace gatesim_test
