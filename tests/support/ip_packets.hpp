/*
 * Every builder writes its own header in network byte order and fills its checksum, then hands the
 * bytes to Ipv4Packet, which puts a 20-byte IPv4 header in front. Checksum is the one's-complement
 * sum used by the IPv4 header and by ICMP and TCP. Parse goes the other way: it reads addresses,
 * ports, the ICMP type and the TCP fields, including the MSS option, from a packet. It returns
 * nullopt only when the IPv4 header itself is missing or short.
 */
#pragma once
// Hand-made IPv4 packets for data-path checks, and a reader of the parts tests look at.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Adds the bytes as big-endian 16-bit words onto `sum`, which lets TCP pass its pseudo-header
// total in as the seed. An odd last byte counts as the high half of a word, then carries are
// folded back in. Example: 0x0001 + 0xffff = 0x10000, which folds to 0x0001, and the complement
// gives 0xfffe.
inline uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Text that does not scan as four numbers leaves all four bytes zero, which gives 0.0.0.0.
inline std::array<uint8_t, 4> Ip4(const char* s) {
  std::array<uint8_t, 4> a{};
  unsigned b[4];
  if (std::sscanf(s, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) == 4)
    for (int i = 0; i < 4; i++) a[i] = static_cast<uint8_t>(b[i]);
  return a;
}

inline Bytes Ipv4Packet(uint8_t proto, const char* src, const char* dst, const Bytes& payload) {
  Bytes p(20 + payload.size());
  // Version 4 and a header length of 5 words (20 bytes). Identification, flags and fragment offset
  // stay zero.
  p[0] = 0x45;
  // Total length counts header plus payload. A 12-byte ICMP echo gives 32, so p[2]=0 and p[3]=32.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  auto s = Ip4(src), d = Ip4(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  // Computed while bytes 10 and 11 are still zero and before the payload is copied, so it covers
  // exactly the header.
  uint16_t c = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline Bytes IcmpEcho(const char* src, const char* dst, uint16_t id, uint16_t seq) {
  Bytes m = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(seq >> 8),
             static_cast<uint8_t>(seq), 'p', 'i', 'n', 'g'};
  // The checksum covers the whole ICMP message with its checksum field still zero.
  uint16_t c = Checksum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return Ipv4Packet(1, src, dst, m);
}

inline Bytes UdpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::string_view data) {
  Bytes u(8 + data.size());
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  // The UDP length includes the 8-byte header. With 4 bytes of data it is 12.
  u[4] = static_cast<uint8_t>(u.size() >> 8);
  u[5] = static_cast<uint8_t>(u.size());
  std::copy(data.begin(), data.end(), u.begin() + 8);  // checksum 0: none, allowed for IPv4
  return Ipv4Packet(17, src, dst, u);
}

// A TCP segment without options, checksums filled in.
inline Bytes TcpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t seq, uint32_t ack,
                       uint8_t flags, uint16_t window, const Bytes& data) {
  Bytes t(20 + data.size());
  auto put16 = [&](size_t at, uint32_t v) {
    t[at] = static_cast<uint8_t>(v >> 8);
    t[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, sport);
  put16(2, dport);
  put16(4, seq >> 16);
  put16(6, seq);
  put16(8, ack >> 16);
  put16(10, ack);
  // A data offset of 5 words means the header has no options.
  t[12] = 5 << 4;
  t[13] = flags;
  put16(14, window);
  std::copy(data.begin(), data.end(), t.begin() + 20);
  // Pseudo header: addresses, protocol, TCP length.
  auto s = Ip4(src), d = Ip4(dst);
  // The pseudo-header total: protocol 6, the TCP length, and the two 16-bit words of each address.
  // It seeds Checksum, and the checksum field at offset 16 is still zero when it runs.
  uint32_t sum = 6 + static_cast<uint32_t>(t.size());
  for (size_t i = 0; i < 4; i += 2) sum += static_cast<uint32_t>(s[i] << 8 | s[i + 1]) + static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  put16(16, Checksum(t.data(), t.size(), sum));
  return Ipv4Packet(6, src, dst, t);
}

// The parts of an IPv4 packet the tests look at.
struct Seen {
  uint8_t Proto = 0;
  std::string Src, Dst;
  uint16_t Sport = 0, Dport = 0;  // TCP and UDP
  uint8_t IcmpType = 0;
  uint8_t TcpFlags = 0;
  uint32_t Seq = 0, Ack = 0;  // TCP
  uint16_t Window = 0;        // TCP, as sent (unscaled)
  size_t Payload = 0;         // TCP: bytes after the header
  int Mss = -1;  // TCP MSS option, when present
  std::string Data;  // UDP payload
};

inline std::optional<Seen> Parse(const Bytes& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  // The IHL counts 32-bit words, so 0x46 gives 24 bytes and the transport header starts after any
  // IP options.
  size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || p.size() < ihl) return std::nullopt;
  Seen s;
  s.Proto = p[9];
  s.Src = fmt::format("{}.{}.{}.{}", p[12], p[13], p[14], p[15]);
  s.Dst = fmt::format("{}.{}.{}.{}", p[16], p[17], p[18], p[19]);
  const uint8_t* l4 = p.data() + ihl;
  size_t n = p.size() - ihl;
  if ((s.Proto == 6 || s.Proto == 17) && n >= 8) {
    s.Sport = static_cast<uint16_t>(l4[0] << 8 | l4[1]);
    s.Dport = static_cast<uint16_t>(l4[2] << 8 | l4[3]);
  }
  if (s.Proto == 1 && n >= 1) s.IcmpType = l4[0];
  if (s.Proto == 17 && n >= 8) s.Data.assign(reinterpret_cast<const char*>(l4 + 8), n - 8);
  if (s.Proto == 6 && n >= 20) {
    s.TcpFlags = l4[13];
    auto be32 = [](const uint8_t* b) {
      return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    };
    s.Seq = be32(l4 + 4);
    s.Ack = be32(l4 + 8);
    s.Window = static_cast<uint16_t>(l4[14] << 8 | l4[15]);
    // The data offset in words. Payload is whatever lies past it, or 0 when the segment is
    // shorter.
    size_t off = (l4[12] >> 4) * 4u;
    s.Payload = n > off ? n - off : 0;
    // Walks the options. Kind 0 ends the list, kind 1 is a one-byte pad, and any other kind needs
    // a length of at least 2 to move on. MSS is read only for kind 2 with length 4 lying wholly
    // inside the packet, so 02 04 05 b4 gives 1460.
    for (size_t i = 20; i < off && i < n;) {
      uint8_t kind = l4[i];
      if (kind == 0) break;
      if (kind == 1) {
        i++;
        continue;
      }
      if (i + 1 >= n || l4[i + 1] < 2) break;
      if (kind == 2 && l4[i + 1] == 4 && i + 3 < n) s.Mss = l4[i + 2] << 8 | l4[i + 3];
      i += l4[i + 1];
    }
  }
  return s;
}

}  // namespace testsupport
