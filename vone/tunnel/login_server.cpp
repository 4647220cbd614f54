/*
 * Decodes a gateway frame: four big-endian header numbers, then, only for the login-server type, a
 * 56-byte fixed payload followed by 44-byte access rules. Routes() later turns the decoded rules
 * into routes. Every address is flipped by LastOctetFirst, because the gateway stores it with the
 * last octet first.
 */
#include "vone/tunnel/login_server.hpp"

#include "vone/tunnel/frame.hpp"

namespace vone::tunnel {

namespace {

// No bounds are checked here, so each caller makes sure `at + 4` lies inside the span first.
uint32_t Be32(std::span<const uint8_t> b, size_t at) { return GetBe32(b.data() + at); }

// The gateway writes addresses with their last octet first: the number's least
// significant byte is the first octet.
rt::IP LastOctetFirst(uint32_t v) {
  // For example, 0x0A00A8C0 gives the octets C0, A8, 00, 0A, which is 192.168.0.10.
  return rt::IP::v4({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)});
}

}  // namespace

std::vector<Route> LoginServerPacket::Routes() const {
  std::vector<Route> out;
  for (const auto& a : ACLs)
    if (a.RuleType == 0) out.push_back({LastOctetFirst(a.DestAddr & a.DestMask), LastOctetFirst(a.DestMask), 0});
  return out;
}

rt::Result<LoginServerPacket> ParseTunnelPacket(std::span<const uint8_t> frame) {
  LoginServerPacket p;
  if (frame.size() < HeaderSize) return rt::fail(rt::errorf("protocol: packet too short ({} bytes)", frame.size()));
  p.Magic = Be32(frame, 0);
  p.Type = Be32(frame, 4);
  p.Length = Be32(frame, 8);
  p.Reserved = Be32(frame, 12);
  // Frames of any other type come back with only the header filled and no error, so callers must
  // check Type.
  if (p.Type != TypeLoginServer) return p;

  auto pl = frame.subspan(HeaderSize);
  if (pl.size() < LoginServerFixedSize)
    return rt::fail(rt::errorf("protocol: login-server payload too short ({} bytes)", pl.size()));
  p.AutoStart = Be32(pl, 4) == 1;
  p.AutoReconnect = Be32(pl, 8) == 1;
  p.NeverTimeout = Be32(pl, 12) == 1;
  p.ClientIP = LastOctetFirst(Be32(pl, 16));
  p.Netmask = LastOctetFirst(Be32(pl, 20));
  p.DNS = {LastOctetFirst(Be32(pl, 24)), LastOctetFirst(Be32(pl, 28))};
  p.WINS = {LastOctetFirst(Be32(pl, 32)), LastOctetFirst(Be32(pl, 36))};
  p.ServerTime = Be32(pl, 40);
  p.Mode = Be32(pl, 44);
  p.ACLBytes = Be32(pl, 48);
  p.Flag = Be32(pl, 52);
  // Any nonzero Flag counts as default-allow, not only 1.
  p.ACLDefaultAllow = p.Flag != 0;

  // The division rounds down, so a partial rule at the end of ACLBytes is ignored; for example,
  // 100 bytes gives 2 rules.
  const size_t count = p.ACLBytes / ACLSize;
  if (count > MaxACLs) return rt::fail(rt::errorf("protocol: implausible ACL count {}", count));
  // This cannot underflow, because the earlier check guarantees the fixed part is present, and the
  // count is capped before the multiply.
  const size_t need = count * ACLSize, have = pl.size() - LoginServerFixedSize;
  if (have < need) return rt::fail(rt::errorf("protocol: ACL data truncated: need {}, have {}", need, have));
  p.ACLs.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const size_t at = LoginServerFixedSize + i * ACLSize;
    p.ACLs.push_back({Be32(pl, at), Be32(pl, at + 4), Be32(pl, at + 8), Be32(pl, at + 12), Be32(pl, at + 16),
                      Be32(pl, at + 20), Be32(pl, at + 24), Be32(pl, at + 28), Be32(pl, at + 32), Be32(pl, at + 36),
                      Be32(pl, at + 40)});
  }
  return p;
}

}  // namespace vone::tunnel
