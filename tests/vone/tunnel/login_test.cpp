/*
 * Checks the login messages in both directions. MarshalRequest must lay out the request payload
 * where the gateway reads it. ParseTunnelPacket must decode a whole login-server frame, built with
 * LoginReply, into addresses, flags, ACL rules and routes. It must also refuse short frames, short
 * payloads and implausible or truncated ACL data with messages that give the sizes involved.
 */
#include <gtest/gtest.h>

#include "tests/vone/tunnel/wire.hpp"
#include "vone/tunnel/frame.hpp"
#include "vone/tunnel/login_request.hpp"
#include "vone/tunnel/login_server.hpp"

namespace tunnel = vone::tunnel;
using namespace vonetest;

namespace {

TEST(VoneLoginRequest, LayoutsPutAddressAndIdentifierWhereTheGatewayReadsThem) {
  const std::string long_id(300, 'k');
  struct Case {
    std::string Name;
    std::string ID;
    std::optional<rt::IP> IP;
    tunnel::LoginRequestVariant Variant;
    size_t Size;
    uint8_t Byte3;
    std::array<uint8_t, 4> Addr;
    size_t IDAt;
    std::string IDOnWire;
  };
  // Standard payloads are 264 bytes, the identifier at 8 in a 256-byte field (8 + 256). Alt
  // payloads are 328, the identifier at 72 (72 + 256). Byte 3 is 3 or 4 for the two layouts, and
  // an IPv4 address, plain or IPv4-mapped, fills bytes 4 to 7.
  const std::vector<Case> cases = {
      {"standard, no address", "abc", std::nullopt, tunnel::LoginRequestVariant::Standard, 264, 3, {}, 8, "abc"},
      {"alt, no address", "abc", std::nullopt, tunnel::LoginRequestVariant::Alt, 328, 4, {}, 72, "abc"},
      {"IPv4 address", "s", rt::IP::parse("192.168.0.1"), tunnel::LoginRequestVariant::Standard, 264, 3,
       {192, 168, 0, 1}, 8, "s"},
      {"IPv4-mapped address", "s", rt::IP::parse("::ffff:10.1.2.3"), tunnel::LoginRequestVariant::Alt, 328, 4,
       {10, 1, 2, 3}, 72, "s"},
      {"IPv6 address stays zero", "s", rt::IP::parse("2001:db8::1"), tunnel::LoginRequestVariant::Standard, 264, 3, {}, 8,
       "s"},
      {"identifier cut to 256 bytes", long_id, std::nullopt, tunnel::LoginRequestVariant::Standard, 264, 3, {}, 8,
       std::string(256, 'k')},
      {"unknown variant value is standard", "abc", std::nullopt, static_cast<tunnel::LoginRequestVariant>(7), 264, 3, {}, 8,
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [type, p] = tunnel::MarshalRequest(c.ID, c.IP, c.Variant);
    EXPECT_EQ(type, 3u);
    ASSERT_EQ(p.size(), c.Size);
    // Every byte not set below must be zero, so the padding and the cut identifier are checked
    // too.
    Wire want(c.Size, 0);
    want[3] = c.Byte3;
    std::copy(c.Addr.begin(), c.Addr.end(), want.begin() + 4);
    std::copy(c.IDOnWire.begin(), c.IDOnWire.end(), want.begin() + static_cast<std::ptrdiff_t>(c.IDAt));
    EXPECT_EQ(p, want);
  }
  EXPECT_EQ(tunnel::VariantName(tunnel::LoginRequestVariant::Alt), "alt");
  EXPECT_EQ(tunnel::VariantName(tunnel::LoginRequestVariant::Standard), "standard");
  // A value outside the enum is named standard, matching how it is marshalled.
  EXPECT_EQ(tunnel::VariantName(static_cast<tunnel::LoginRequestVariant>(-1)), "standard");
  EXPECT_EQ(tunnel::ConnectPreamble.size(), 102u);
}

TEST(VoneLoginServer, ReplyFieldsRulesAndRoutes) {
  LoginReply r;
  r.ClientIP = 0x0100A8C0;  // on the wire 01 00 A8 C0: 192.168.0.1
  r.NeverTimeout = 1;
  r.Flag = 7;
  // Each rule is 44 bytes on the wire, so three give the ACLBytes of 132 checked below.
  r.Rules = {Rule(0x0A01020B, 0x00FFFFFF, 0), Rule(0x0A090909, 0xFFFFFFFF, 1), Rule(0x0000000A, 0x000000FF, 0)};
  auto frame = FrameOf(tunnel::TypeLoginServer, r.Payload());
  // The whole frame goes in: the parser reads the 16-byte header, type 4 here, before the
  // login-server fields.
  auto parsed = tunnel::ParseTunnelPacket(frame);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& p = *parsed;
  EXPECT_EQ(p.Type, 4u);
  EXPECT_EQ(p.Length, r.Payload().size());
  EXPECT_EQ(p.ClientIP.text(), "192.168.0.1");
  EXPECT_TRUE(p.ClientIP.is4());
  EXPECT_EQ(p.Netmask.text(), "255.255.255.0");
  // Fields this check does not set carry LoginReply's own defaults.
  EXPECT_EQ(p.DNS[0].text(), "10.0.0.2");
  EXPECT_EQ(p.DNS[1].text(), "0.0.0.0");
  EXPECT_EQ(p.WINS[0].text(), "0.0.0.0");
  EXPECT_EQ(p.ServerTime, 1234u);
  EXPECT_EQ(p.Mode, 2u);
  EXPECT_EQ(p.ACLBytes, 132u);
  EXPECT_TRUE(p.AutoStart);
  EXPECT_FALSE(p.AutoReconnect);
  EXPECT_TRUE(p.NeverTimeout);
  EXPECT_TRUE(p.ACLDefaultAllow);
  ASSERT_EQ(p.ACLs.size(), 3u);
  EXPECT_EQ(p.ACLs[1].RuleType, 1u);
  EXPECT_EQ(p.ACLs[0].StartTime, 1u);
  EXPECT_EQ(p.ACLs[0].EndPort, 443u);
  // Wire 0A 01 02 0B / 00 FF FF FF: 11.2.1.10 masked to 11.2.1.0/255.255.255.0; type 1 gives none.
  auto routes = p.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].Dest.text(), "11.2.1.0");
  EXPECT_EQ(routes[0].Mask.text(), "255.255.255.0");
  EXPECT_EQ(routes[0].Metric, 0u);
  EXPECT_EQ(routes[1].Dest.text(), "10.0.0.0");
  EXPECT_EQ(routes[1].Mask.text(), "255.0.0.0");
}

TEST(VoneLoginServer, LimitsAndShortInput) {
  // Identical 44-byte rules, so the declared sizes below are plain multiples of 44.
  auto rules = [](size_t n) { return std::vector<Wire>(n, Rule(0x0A, 0xFF, 0)); };
  struct Case {
    std::string Name;
    Wire Frame;
    std::string Err;
    size_t ACLs = 0;
  };
  LoginReply one_odd;  // 45 declared bytes hold one rule and a stray byte
  one_odd.Rules = rules(1);
  one_odd.Rules.push_back({0x99});
  one_odd.ACLBytes = 45;
  LoginReply too_many;  // 501 rules declared
  too_many.ACLBytes = 22044;
  too_many.Rules = rules(501);
  LoginReply most;
  most.Rules = rules(500);
  LoginReply truncated;  // 88 declared, 60 there
  truncated.ACLBytes = 88;
  truncated.Rules = {Rule(1, 2, 0), Wire(16, 0)};
  LoginReply trailing;  // bytes after the last whole rule are ignored
  trailing.Rules = {Rule(1, 2, 0), Wire(30, 0xAB)};
  trailing.ACLBytes = 44;
  auto fixed = LoginReply{}.Payload();

  // The rule count is ACLBytes / 44 rounded down. So 45 gives 1, and 22044 gives 501, one over the
  // 500 allowed. 0xFFFFFFFF gives 97612893, and 88 declared against 44 + 16 present is truncated.
  // A 15-byte frame is short of its 16-byte header, and types other than 4 parse without ACLs.
  const std::vector<Case> cases = {
      {"one rule in 45 bytes", FrameOf(4, one_odd.Payload()), "", 1},
      {"500 rules", FrameOf(4, most.Payload()), "", 500},
      {"trailing bytes", FrameOf(4, trailing.Payload()), "", 1},
      {"501 rules", FrameOf(4, too_many.Payload()), "protocol: implausible ACL count 501"},
      {"huge count", FrameOf(4, [] {
         LoginReply r;
         r.ACLBytes = 0xFFFFFFFF;
         return r.Payload();
       }()),
       "protocol: implausible ACL count 97612893"},
      {"truncated rules", FrameOf(4, truncated.Payload()), "protocol: ACL data truncated: need 88, have 60"},
      {"fixed part short", FrameOf(4, Wire(fixed.begin(), fixed.begin() + 55)),
       "protocol: login-server payload too short (55 bytes)"},
      {"no payload", FrameOf(4), "protocol: login-server payload too short (0 bytes)"},
      {"frame short", Wire(15, 0), "protocol: packet too short (15 bytes)"},
      {"other types are not parsed", FrameOf(1, Wire(3, 1)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto p = tunnel::ParseTunnelPacket(c.Frame);
    // Success compares as an empty message, so one expectation covers both outcomes.
    EXPECT_EQ(p ? "" : p.error().message(), c.Err);
    if (p) {
      EXPECT_EQ(p->ACLs.size(), c.ACLs);
    }
  }
}

}  // namespace
