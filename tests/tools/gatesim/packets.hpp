#pragma once
// Hand-made IPv4 packets for driving the simulator's remote network from a test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/gatesim/ipv4.hpp"

namespace gatesim_test {

using tools::gatesim::IP4At;

std::vector<uint8_t> udp_packet(rt::IP src, rt::IP dst, uint16_t sport, uint16_t dport, const std::vector<uint8_t>& payload);
std::vector<uint8_t> icmp_echo(rt::IP src, rt::IP dst, uint16_t id, uint16_t seq, const std::string& data);

struct Parsed {
  rt::IP src, dst;
  int proto = 0;
  uint16_t sport = 0, dport = 0;  // UDP
  int icmp_type = -1;
  uint16_t icmp_id = 0, icmp_seq = 0;
  bool checksums_ok = false;      // IP header, and UDP/ICMP
  std::vector<uint8_t> payload;   // UDP payload or ICMP data after the echo header
};
std::optional<Parsed> parse_packet(const std::vector<uint8_t>& p);

// A DNS query made by c-ares (an independent encoder).
std::vector<uint8_t> dns_query(const std::string& name, int type, uint16_t id);

struct DnsReply {
  uint16_t id = 0;
  bool qr = false;
  int rcode = -1;
  int answers = 0;
  std::vector<std::string> a;  // A records, decoded by c-ares
};
std::optional<DnsReply> parse_dns_reply(const std::vector<uint8_t>& msg);

}  // namespace gatesim_test
