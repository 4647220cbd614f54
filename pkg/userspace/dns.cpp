/*
 * Encodes a single type-A, class-IN question as a DNS query and decodes the first A record from a
 * reply. LookupAAsync joins the two around one UDP exchange with a server on port 53. The query
 * builder checks each label as it writes it. The parser walks the reply through Reader, whose
 * bounds checks turn any shortfall into a truncation error. No state is kept between calls.
 */
#include "pkg/userspace/dns.hpp"

#include <chrono>

#include "pkg/rt/text.hpp"
#include "pkg/userspace/lwip_stream.hpp"

namespace userspace {

namespace {

// Writes big-endian, the DNS wire order, so 0x0100 appends 0x01 and then 0x00.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Reads a message defensively: every access is bounds-checked, so a truncated or hostile
// reply ends in an error, never in a read past the datagram.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> m) : m_(m) {}
  // Reads big-endian and moves the position only on success, so a failed read leaves the Reader
  // where it was.
  bool U16(uint16_t& v) {
    if (pos_ + 2 > m_.size()) return false;
    v = static_cast<uint16_t>(m_[pos_] << 8 | m_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool Skip(size_t n) {
    if (pos_ + n > m_.size()) return false;
    pos_ += n;
    return true;
  }
  // Skips an encoded name: labels up to a zero byte, or up to a compression pointer (which
  // ends the name in place, so it needs no following).
  bool SkipName() {
    // The walk stops after 128 labels, so a name that never reaches a zero byte cannot run on
    // without end.
    for (size_t labels = 0; labels < 128; labels++) {
      if (pos_ >= m_.size()) return false;
      uint8_t l = m_[pos_];
      if (l == 0) {
        pos_++;
        return true;
      }
      // Both top bits set marks a two-byte pointer, length byte included, and nothing of the name
      // follows it.
      if ((l & 0xC0) == 0xC0) return Skip(2);
      if ((l & 0xC0) != 0) return false;  // reserved label types
      // The length byte plus that many label bytes; a label running past the datagram fails here.
      if (!Skip(1 + size_t{l})) return false;
    }
    return false;
  }
  // Points into the caller's message, so it is valid only while those bytes live; ParseA takes it
  // before Skip has checked that the record data fits.
  const uint8_t* Here() const { return m_.data() + pos_; }

 private:
  std::span<const uint8_t> m_;
  size_t pos_ = 0;
};

}  // namespace

rt::Result<std::vector<uint8_t>> BuildAQuery(std::string_view host, uint16_t id) {
  std::string name(host);
  // With a final dot, every label, the last included, ends at a dot the loop can find. An empty
  // host becomes ".", which encodes as the lone root byte.
  if (name.empty() || name.back() != '.') name += '.';
  if (name.size() > 255) return rt::fail(rt::errorf("dns: name {} too long", rt::quote(host)));
  std::vector<uint8_t> b;
  // A 12-byte header, the name, its zero root byte, then QTYPE and QCLASS.
  b.reserve(12 + name.size() + 1 + 4);
  Put16(b, id);
  Put16(b, 0x0100);  // standard query, recursion desired
  Put16(b, 1);       // QDCOUNT
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 0);
  if (name != ".") {
    size_t start = 0;
    while (start < name.size()) {
      // A dot is always found because the name ends in one. "a.bc" becomes "a.bc." and encodes as
      // 1 'a' 2 'b' 'c' 0, six bytes; "a..b" yields a zero-length label and fails.
      size_t dot = name.find('.', start);
      size_t len = dot - start;
      if (len == 0) return rt::fail(rt::errorf("dns: name {} has an empty label", rt::quote(host)));
      if (len > 63) return rt::fail(rt::errorf("dns: name {} has a label over 63 bytes", rt::quote(host)));
      b.push_back(static_cast<uint8_t>(len));
      b.insert(b.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
      start = dot + 1;
    }
  }
  b.push_back(0);
  Put16(b, 1);  // QTYPE A
  Put16(b, 1);  // QCLASS IN
  return b;
}

rt::Result<std::vector<uint8_t>> BuildAQuery(std::string_view host) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return BuildAQuery(host, static_cast<uint16_t>(ns.count()));
}

rt::Result<rt::IP> ParseA(std::span<const uint8_t> msg) {
  const rt::Error truncated("dns: truncated message");
  Reader r(msg);
  uint16_t id, flags, qd, an, ns, ar;
  // All six header counts must be present; ns and ar are read only to get past them.
  if (!r.U16(id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar)) return rt::fail(truncated);
  // The top flag bit (QR) is set only in responses.
  if (!(flags & 0x8000)) return rt::fail(rt::Error("dns: message is not a response"));
  // RCODE is the low four bits; a reply with rcode 3, for example, fails with "rcode 3".
  if (auto rcode = flags & 0x000F; rcode != 0) return rt::fail(rt::errorf("dns: server answered rcode {}", rcode));
  // Each question is a name followed by four bytes of type and class.
  for (uint16_t i = 0; i < qd; i++)
    if (!r.SkipName() || !r.Skip(4)) return rt::fail(truncated);
  for (uint16_t i = 0; i < an; i++) {
    uint16_t type, cls, ttl_hi, ttl_lo, rdlen;
    // The TTL is read as two halves only to move past it.
    if (!r.SkipName() || !r.U16(type) || !r.U16(cls) || !r.U16(ttl_hi) || !r.U16(ttl_lo) || !r.U16(rdlen))
      return rt::fail(truncated);
    const uint8_t* rd = r.Here();
    // Skip confirms that all rdlen bytes lie inside the message before rd[0..3] is read.
    if (!r.Skip(rdlen)) return rt::fail(truncated);
    // The class is not checked; records of other types, such as CNAME, are stepped over and the
    // walk goes on.
    if (type == 1) {
      if (rdlen != 4) return rt::fail(rt::errorf("dns: A record of {} bytes", rdlen));
      return rt::IP::v4({rd[0], rd[1], rd[2], rd[3]});
    }
  }
  return rt::fail(rt::Error("no A record in response"));
}

Awaitable<rt::Result<rt::IP>> LookupAAsync(Netif& nif, Loop& loop, const rt::Context& ctx, const rt::IP& server,
                                           const std::string& host, rt::Duration timeout) {
  auto q = BuildAQuery(host);
  if (!q) co_return rt::fail(q.error());
  auto reply = co_await ExchangeUdpAsync(nif, loop, ctx, server, 53, *q, ctx.deadline_or(timeout), 1500);
  if (!reply) co_return rt::fail(reply.error());
  co_return ParseA(*reply);
}

}  // namespace userspace
