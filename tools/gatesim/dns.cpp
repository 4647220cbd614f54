#include "tools/gatesim/dns.hpp"

#include <cctype>

namespace tools::gatesim {

namespace {

constexpr uint16_t TypeA = 1, KClassIn = 1;

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Header-only reply with `rcode`, echoing the question bytes when there are some.
std::vector<uint8_t> ReplyHead(std::span<const uint8_t> q, int rcode, std::span<const uint8_t> question,
                                uint16_t answers) {
  std::vector<uint8_t> out;
  out.reserve(12 + question.size() + answers * 16);
  out.push_back(q[0]);
  out.push_back(q[1]);
  // QR, opcode copied, AA, RD copied; RA set because the server answers everything it can.
  out.push_back(uint8_t(0x80 | (q[2] & 0x78) | 0x04 | (q[2] & 0x01)));
  out.push_back(uint8_t(0x80 | (rcode & 0x0f)));
  Put16(out, question.empty() ? 0 : 1);
  Put16(out, answers);
  Put16(out, 0);
  Put16(out, 0);
  out.insert(out.end(), question.begin(), question.end());
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> DnsAnswer(std::span<const uint8_t> q, const DnsZone& zone) {
  if (q.size() < 12) return std::nullopt;
  if (q[2] & 0x80) return std::nullopt;  // a reply: never answer those (no loops)
  int opcode = (q[2] >> 3) & 0x0f;
  if (opcode != 0) return ReplyHead(q, DnsNotImp, {}, 0);
  if (Get16(q, 4) != 1) return ReplyHead(q, DnsFormErr, {}, 0);

  // Question name: labels only (compression cannot occur in the first name of a message).
  size_t at = 12;
  std::string name;
  for (;;) {
    if (at >= q.size()) return ReplyHead(q, DnsFormErr, {}, 0);
    uint8_t len = q[at++];
    if (len == 0) break;
    if ((len & 0xc0) != 0 || at + len > q.size() || name.size() + len + 1 > 255)
      return ReplyHead(q, DnsFormErr, {}, 0);
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; i++) name.push_back(char(std::tolower(static_cast<unsigned char>(q[at + i]))));
    at += len;
  }
  if (at + 4 > q.size()) return ReplyHead(q, DnsFormErr, {}, 0);
  uint16_t qtype = Get16(q, at), qclass = Get16(q, at + 2);
  auto question = q.subspan(12, at + 4 - 12);

  auto it = zone.A.find(name);
  if (it == zone.A.end()) return ReplyHead(q, KDnsNxDomain, question, 0);
  if (qtype != TypeA || qclass != KClassIn) return ReplyHead(q, DnsNoError, question, 0);

  auto out = ReplyHead(q, DnsNoError, question, 1);
  Put16(out, 0xc00c);  // pointer to the question name
  Put16(out, TypeA);
  Put16(out, KClassIn);
  Put16(out, uint16_t(zone.Ttl >> 16));
  Put16(out, uint16_t(zone.Ttl));
  Put16(out, 4);
  auto addr = it->second.as4();
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

}  // namespace tools::gatesim
