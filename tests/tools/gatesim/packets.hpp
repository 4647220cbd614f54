#pragma once
// Hand-made IPv4 packets for driving the simulator's remote network from a test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/gatesim/ipv4.hpp"

namespace gatesim_test {

using tools::gatesim::IP4At;

std::vector<uint8_t> UdpPacket(rt::IP src, rt::IP dst, uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload);
std::vector<uint8_t> IcmpEcho(rt::IP src, rt::IP dst, uint16_t id, uint16_t seq, const std::string& data);

struct Parsed {
  rt::IP Src, Dst;
  int Proto = 0;
  uint16_t Sport = 0, Dport = 0;  // UDP
  int IcmpType = -1;
  uint16_t IcmpId = 0, IcmpSeq = 0;
  bool ChecksumsOk = false;      // IP header, and UDP/ICMP
  std::vector<uint8_t> Payload;   // UDP payload or ICMP data after the echo header
};
std::optional<Parsed> ParsePacket(const std::vector<uint8_t>& p);

// A DNS query made by c-ares (an independent encoder).
std::vector<uint8_t> DnsQuery(const std::string& name, int type, uint16_t id);

struct DnsReply {
  uint16_t Id = 0;
  bool Qr = false;
  int Rcode = -1;
  int Answers = 0;
  std::vector<std::string> A;  // A records, decoded by c-ares
};
std::optional<DnsReply> ParseDnsReply(const std::vector<uint8_t>& msg);

}  // namespace gatesim_test
