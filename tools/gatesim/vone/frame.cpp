/*
 * Encodes and decodes VONE tunnel frames with big-endian 32-bit fields. ReadFrame reads the
 * 16-byte header, checks the declared length against MaxPayload and then reads exactly that many
 * payload bytes. StartsWithWholeFrame applies the same length rule to buffered bytes, so a caller
 * knows whether ReadFrame will wait. Login requests are matched against a fixed table of layouts,
 * and replies and error payloads are built with the same writers.
 */
#include "tools/gatesim/vone/frame.hpp"

#include <charconv>

#include "pkg/rt/text.hpp"

namespace tools::gatesim::vone::frame {

namespace {

// Reads four bytes as a big-endian value: 00 00 01 02 gives 258.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Addresses in the reply and its rules travel last octet first: 10.0.0.5 is 05 00 00 0A.
void PutAddr(std::vector<uint8_t>& out, const rt::IP& ip) {
  auto b = ip.as4();
  out.insert(out.end(), {b[3], b[2], b[1], b[0]});
}

// A login request layout: its exact payload size, the value byte 3 must hold, and where the
// 256-byte session area starts.
struct Layout {
  std::string_view Name;
  size_t Size;
  uint8_t Byte3;
  size_t SessionAt;
};
// Each session area ends exactly at the payload's end: 8 + 256 = 264 and 72 + 256 = 328.
constexpr Layout Layouts[] = {{"standard", 264, 3, 8}, {"alt", 328, 4, 72}};
constexpr size_t SessionArea = 256;

}  // namespace

bool AppendFrame(std::vector<uint8_t>& out, uint32_t type, std::span<const uint8_t> payload) {
  if (payload.size() > MaxPayload) return false;
  Put32(out, 0);
  Put32(out, type);
  Put32(out, uint32_t(payload.size()));
  Put32(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

rt::Result<Frame> ReadFrame(rt::Stream& s) {
  uint8_t h[HeaderSize];
  if (auto r = rt::read_full(s, rt::Bytes(h, HeaderSize)); !r) {
    if (rt::is(r.error(), rt::ErrEOF)) return rt::fail(r.error());
    return rt::fail(rt::wrap(r.error(), "frame header"));
  }
  // The header order is magic, type, length, reserved; Frame keeps magic, type and reserved, and
  // the length becomes the payload's size.
  Frame f{Get32(h), Get32(h + 4), Get32(h + 12), {}};
  uint32_t len = Get32(h + 8);
  if (len > MaxPayload) return rt::fail(rt::errorf("frame length {} (type {}) is larger than any frame", len, f.Type));
  f.Payload.resize(len);
  if (len) {
    if (auto r = rt::read_full(s, rt::Bytes(f.Payload)); !r)
      return rt::fail(rt::wrap(r.error(), "frame payload ({} bytes, type {})", len, f.Type));
  }
  return f;
}

bool StartsWithWholeFrame(std::span<const uint8_t> b) {
  if (b.size() < HeaderSize) return false;
  uint32_t len = Get32(b.data() + 8);
  return len <= MaxPayload && b.size() >= HeaderSize + len;
}

rt::Result<LoginRequest> ParseLoginRequest(std::span<const uint8_t> p) {
  for (auto& l : Layouts) {
    if (p.size() != l.Size || p[3] != l.Byte3) continue;
    // Nonzero bytes 0..2 fail the request outright instead of trying the next layout.
    if (p[0] || p[1] || p[2]) break;
    LoginRequest r;
    r.Variant = l.Name;
    if (p[4] || p[5] || p[6] || p[7]) r.ClientIP = rt::IP::v4({p[4], p[5], p[6], p[7]});
    auto area = p.subspan(l.SessionAt, SessionArea);
    size_t n = 0;
    while (n < area.size() && area[n]) n++;
    // The session identifier ends at the first zero byte or, without one, fills all 256 bytes.
    r.SessionID.assign(area.begin(), area.begin() + n);
    return r;
  }
  return rt::fail(rt::errorf("login request of {} bytes with byte 3 = {} has no known layout", p.size(),
                             p.size() > 3 ? int(p[3]) : -1));
}

std::vector<uint8_t> LoginReplyPayload(const LoginReply& r) {
  std::vector<uint8_t> out;
  out.reserve(ReplyFixedSize + r.Rules.size() * RuleSize);
  Put32(out, 0);
  Put32(out, r.AutoStart ? 1 : 0);
  Put32(out, r.AutoReconnect ? 1 : 0);
  Put32(out, r.NeverTimeout ? 1 : 0);
  PutAddr(out, r.ClientIP);
  PutAddr(out, r.Netmask);
  for (auto& ip : r.Dns) PutAddr(out, ip);
  for (auto& ip : r.Wins) PutAddr(out, ip);
  Put32(out, r.ServerTime);
  Put32(out, r.Mode);
  Put32(out, uint32_t(r.Rules.size() * RuleSize));
  Put32(out, r.DefaultAllow ? 1 : 0);
  for (auto& rule : r.Rules) {
    Put32(out, 0);     // start time: always
    Put32(out, 0);     // end time
    Put32(out, 0x7f);  // every weekday
    Put32(out, 0);
    Put32(out, 0);
    PutAddr(out, rule.Dest.masked().addr());
    auto bits = rule.Dest.bits();
    PutAddr(out, rt::IP::v4(bits == 0 ? 0 : ~uint32_t(0) << (32 - bits)));
    Put32(out, rule.RuleType);
    Put32(out, 0);      // any protocol
    Put32(out, 0);      // ports 0..65535
    Put32(out, 65535);
  }
  return out;
}

std::vector<uint8_t> ErrorPayload(uint32_t code) {
  std::vector<uint8_t> out;
  Put32(out, code);
  return out;
}

std::optional<uint32_t> ParseErrorCode(std::string_view s) {
  for (auto& e : ErrorCodes)
    if (rt::equal_fold(s, e.Word)) return e.Code;
  int base = 10;
  if (rt::has_prefix(s, "0x") || rt::has_prefix(s, "0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Words are tried first, ignoring case; otherwise "0x2a" gives 42, while an empty string, "0x"
  // alone, trailing characters or a value beyond 32 bits give nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ErrorCodeWord(uint32_t code) {
  for (auto& e : ErrorCodes)
    if (e.Code == code) return std::string(e.Word);
  return std::to_string(code);
}

}  // namespace tools::gatesim::vone::frame
