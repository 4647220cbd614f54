/*
 * Tests the tunnel handshake request, the status check on the gateway's answer, and how
 * ParseParams turns the reply's header lines into a Params value. A flag on ParseParams decides
 * whether a full address set must be present. The cases pin key matching, list splitting, value
 * ranges and the line limit, and Mask and AddrText are checked on parsed or hand-set values.
 */
#include "h3c/svpn/tunnel/params.hpp"

#include <gtest/gtest.h>

#include "h3c/svpn/tunnel/conn.hpp"

using namespace h3c::svpn::tunnel;
using namespace std::chrono_literals;

namespace {

// Turns parsed addresses into their text form so a vector can be compared with string literals in
// one expectation.
std::vector<std::string> Texts(const std::vector<rt::IP>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.text());
  return out;
}

TEST(Handshake, RequestBytes) {
  // Version 1 yields the full request: Host, User-Agent, the cookie under the svpnginfo name, and
  // the MAC line, ending with a blank line.
  EXPECT_EQ(BuildHandshakeRequest(1, "gw.test:443", "c00k1e", "00-11-22-33-44-55"),
            "NET_EXTEND / HTTP/1.1\r\n"
            "Host: gw.test:443\r\n"
            "User-Agent: SSLVPN-Client/7.0\r\n"
            "Cookie: svpnginfo=c00k1e\r\n"
            "MAC-Address: 00-11-22-33-44-55\r\n"
            "\r\n");
  // The MAC line goes out even when empty.
  EXPECT_EQ(BuildHandshakeRequest(1, "h:1", "x", ""),
            "NET_EXTEND / HTTP/1.1\r\nHost: h:1\r\nUser-Agent: SSLVPN-Client/7.0\r\nCookie: svpnginfo=x\r\nMAC-Address: \r\n\r\n");
  // Any other version, here 0, 2 and 7, gives the short form: no Host or MAC line, and the bare
  // cookie after "Cookie:" with no space, so host and MAC are dropped.
  for (int v : {0, 2, 7}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(BuildHandshakeRequest(v, "h:1", "c00k1e", "mac"), "NET_EXTEND / HTTP/1.1\r\nCookie:c00k1e\r\n\r\n");
  }
}

TEST(Handshake, IsSuccessLooksAtTheFirstLineOnly) {
  EXPECT_TRUE(IsSuccess("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"));
  EXPECT_TRUE(IsSuccess("HTTP/1.0 200 OK"));
  // A later header holding "200 OK" does not count, and the match is case-sensitive, so "200 ok"
  // fails too.
  EXPECT_FALSE(IsSuccess("HTTP/1.1 403 Forbidden\r\nNote: 200 OK\r\n"));
  EXPECT_FALSE(IsSuccess("HTTP/1.1 200 ok\r\n"));
  EXPECT_FALSE(IsSuccess(""));
}

TEST(Params, ReplyParsing) {
  auto p = ParseParams(
      "HTTP/1.1 200 OK\r\n"
      "IPADDRESS: 10.8.0.6\r\n"
      "SUBNETMASK: 24\r\n"
      "GATEWAY: 10.8.0.1\r\n"
      "KEEPALIVETIME: 30\r\n"
      "ROUTES: 10.0.0.0/8, 172.16.0.0/12;192.168.0.0/16\r\n"
      "EXCLUDE ROUTES: 10.9.0.0/16\r\n"
      "DomainRoutes: corp.example\t intra.example\r\n"
      "DNS: 10.1.1.1 bogus 10.1.1.2\r\n"
      "WINS: 10.1.1.3,;,\r\n"
      "IPV6ADDRESS: fd00::6\r\n"
      "PREFIXLENGTH: 64\r\n"
      "IPV6GATEWAY: fd00::1\r\n"
      "IPV6ROUTES: fd00::/8 fd01::/16\r\n"
      "EXCLUDE IPV6ROUTES: fd02::/16\r\n"
      "IPV6DNS: fd00::53\r\n"
      "RESTRICT: Yes\r\n"
      "IPV6RESTRICT: off\r\n"
      "\r\n",
      true);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(AddrText(p->IP), "10.8.0.6");
  EXPECT_EQ(p->PrefixLen, 24);
  EXPECT_EQ(AddrText(p->Gateway), "10.8.0.1");
  EXPECT_EQ(p->KeepAlive, 30s);
  EXPECT_EQ(p->Routes, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
  EXPECT_EQ(p->ExcludeRoutes, (std::vector<std::string>{"10.9.0.0/16"}));
  EXPECT_EQ(p->DomainRoutes, (std::vector<std::string>{"corp.example", "intra.example"}));
  EXPECT_EQ(Texts(p->DNS), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  EXPECT_EQ(Texts(p->WINS), (std::vector<std::string>{"10.1.1.3"}));
  EXPECT_EQ(p->IPv6Address, "fd00::6");
  EXPECT_EQ(p->IPv6PrefixLen, 64);
  EXPECT_EQ(p->IPv6Gateway, "fd00::1");
  EXPECT_EQ(p->IPv6Routes, (std::vector<std::string>{"fd00::/8", "fd01::/16"}));
  EXPECT_EQ(p->IPv6ExcludeRoutes, (std::vector<std::string>{"fd02::/16"}));
  EXPECT_EQ(p->IPv6DNS, (std::vector<std::string>{"fd00::53"}));
  EXPECT_TRUE(p->Restrict);
  EXPECT_FALSE(p->IPv6Restrict);
  // A prefix of 24 becomes three full bytes and a zero byte.
  auto mask = p->Mask();
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(*mask, (std::array<uint8_t, 4>{255, 255, 255, 0}));
}

TEST(Params, AddressRequirement) {
  struct Case {
    std::string Name;
    std::string Text;
    bool Ok;
  };
  // Every rejected case fails with this same message, whatever part is missing or invalid.
  const std::string none = "tunnel: the response has no ip/mask or gateway";
  // Keys match regardless of case and padding. SUBNETMASK must be a prefix number no higher than
  // 32, so 33 and a dotted mask fail. A full IPv6 set (address, PREFIXLENGTH, gateway) is enough
  // on its own and rescues a bad IPv4 set, but without its prefix it fails.
  std::vector<Case> cases = {
      {"lower-case keys", "ipaddress: 10.0.0.2\nsubnetmask: 16\ngateway: 10.0.0.1\n", true},
      {"padded keys and values", "  IpAddress  :   10.0.0.2  \r\n SUBNETMASK:8\r\nGATEWAY :10.0.0.1\r\n", true},
      {"dotted mask", "IPADDRESS: 10.0.0.2\nSUBNETMASK: 255.255.255.0\nGATEWAY: 10.0.0.1\n", false},
      {"missing gateway", "IPADDRESS: 10.0.0.2\nSUBNETMASK: 24\n", false},
      {"invalid address", "IPADDRESS: 10.0.0.300\nSUBNETMASK: 24\nGATEWAY: 10.0.0.1\n", false},
      {"prefix out of range", "IPADDRESS: 10.0.0.2\nSUBNETMASK: 33\nGATEWAY: 10.0.0.1\n", false},
      {"IPv6 only", "IPV6ADDRESS: fd00::2\nPREFIXLENGTH: 64\nIPV6GATEWAY: fd00::1\n", true},
      {"IPv6 without prefix", "IPV6ADDRESS: fd00::2\nIPV6GATEWAY: fd00::1\n", false},
      {"dotted mask rescued by IPv6",
       "IPADDRESS: 10.0.0.2\nSUBNETMASK: 255.255.255.0\nGATEWAY: 10.0.0.1\nIPV6ADDRESS: fd00::2\nPREFIXLENGTH: 64\n"
       "IPV6GATEWAY: fd00::1\n",
       true},
      {"status line only", "HTTP/1.1 200 OK\r\n\r\n", false},
      {"empty", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto p = ParseParams(c.Text, true);
    // The error text is streamed only when parsing failed, since error() is read only in that
    // branch.
    EXPECT_EQ(p.has_value(), c.Ok) << (p ? "" : p.error().message());
    if (!p) {
      EXPECT_EQ(p.error().message(), none);
    }
    // Updates never require an address.
    EXPECT_TRUE(ParseParams(c.Text, false).has_value());
  }
}

TEST(Params, ValueRules) {
  struct Case {
    std::string Line;
    std::function<void(const Params&)> Check;
  };
  // KEEPALIVETIME falls back to zero seconds for zero, negative, non-numeric and overflowing
  // values but allows padding around 15. SUBNETMASK with trailing text and PREFIXLENGTH 129 leave
  // the prefix at zero. RESTRICT takes 1, ON and True with a trailing space, but not "enabled". A
  // repeated DNS key replaces the list, so only the second address is kept. A line without a colon
  // and an unknown key are skipped.
  std::vector<Case> cases = {
      {"KEEPALIVETIME: 0", [](const Params& p) { EXPECT_EQ(p.KeepAlive, 0s); }},
      {"KEEPALIVETIME: -5", [](const Params& p) { EXPECT_EQ(p.KeepAlive, 0s); }},
      {"KEEPALIVETIME: abc", [](const Params& p) { EXPECT_EQ(p.KeepAlive, 0s); }},
      {"KEEPALIVETIME: 99999999999999999999", [](const Params& p) { EXPECT_EQ(p.KeepAlive, 0s); }},
      {"KEEPALIVETIME:  15 ", [](const Params& p) { EXPECT_EQ(p.KeepAlive, 15s); }},
      {"SUBNETMASK: 24abc", [](const Params& p) { EXPECT_EQ(p.PrefixLen, 0); }},
      {"PREFIXLENGTH: 129", [](const Params& p) { EXPECT_EQ(p.IPv6PrefixLen, 0); }},
      {"RESTRICT: 1", [](const Params& p) { EXPECT_TRUE(p.Restrict); }},
      {"RESTRICT: ON", [](const Params& p) { EXPECT_TRUE(p.Restrict); }},
      {"RESTRICT: True ", [](const Params& p) { EXPECT_TRUE(p.Restrict); }},
      {"RESTRICT: enabled", [](const Params& p) { EXPECT_FALSE(p.Restrict); }},
      {"IPV6GATEWAY: fe80::1:2:3", [](const Params& p) { EXPECT_EQ(p.IPv6Gateway, "fe80::1:2:3"); }},
      {"GATEWAY: ::ffff:10.0.0.1",
       [](const Params& p) {
         ASSERT_TRUE(p.Gateway);
         EXPECT_EQ(*p.Gateway, *rt::IP::parse("10.0.0.1"));
         EXPECT_EQ(p.Gateway->text(), "10.0.0.1");
       }},
      {"DNS: 10.0.0.1\nDNS: 10.0.0.2", [](const Params& p) { EXPECT_EQ(Texts(p.DNS), std::vector<std::string>{"10.0.0.2"}); }},
      {"NOCOLON LINE\nUNKNOWN: x", [](const Params& p) { EXPECT_FALSE(p.IP); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Line);
    auto p = ParseParams(c.Line, false);
    ASSERT_TRUE(p.has_value());
    c.Check(*p);
  }
}

TEST(Params, OnlyTheFirst2000LinesCount) {
  std::string text;
  for (int i = 0; i < 1999; i++) text += "X-FILLER: y\n";
  std::string inside = text + "DNS: 10.0.0.1\n";
  std::string outside = text + "X-FILLER: y\nDNS: 10.0.0.1\n";
  EXPECT_EQ(ParseParams(inside, false)->DNS.size(), 1u);
  EXPECT_EQ(ParseParams(outside, false)->DNS.size(), 0u);
}

TEST(Params, MaskOnlyForValidPrefixes) {
  struct Case {
    int Prefix;
    std::optional<std::array<uint8_t, 4>> Want;
  };
  // Mask exists only for prefixes 1 through 32; 0, 33 and -1 give none. For 20 the first two bytes
  // are full and the third keeps its top four bits, 240.
  for (auto c : std::vector<Case>{{0, std::nullopt},
                                  {1, std::array<uint8_t, 4>{128, 0, 0, 0}},
                                  {20, std::array<uint8_t, 4>{255, 255, 240, 0}},
                                  {32, std::array<uint8_t, 4>{255, 255, 255, 255}},
                                  {33, std::nullopt},
                                  {-1, std::nullopt}}) {
    Params p;
    p.PrefixLen = c.Prefix;
    EXPECT_EQ(p.Mask(), c.Want) << c.Prefix;
  }
}

TEST(Params, AddressText) {
  // Log lines print a mapped address in its dotted form and a missing one as "<nil>".
  EXPECT_EQ(AddrText(rt::IP::parse("::ffff:192.0.2.7")), "192.0.2.7");
  // IPv6 text comes out lower-case.
  EXPECT_EQ(AddrText(rt::IP::parse("2001:DB8::1")), "2001:db8::1");
  EXPECT_EQ(AddrText(std::nullopt), "<nil>");
}

}  // namespace
