// What a typed gateway becomes under each family's port rule.
#include "pkg/gateway/address.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::PortRule;

// One row of the parse table. When Err is non-null the parse must fail with exactly that message,
// and the other fields are not read. Otherwise Host, Port, Written, Scheme and Path must all
// match. Written is false when the port came from the rule rather than the text, for example 443
// for "gw.example" under Default443.
struct Case {
  const char* Typed;
  PortRule Rule;
  // Host, port, whether the port was written, scheme, path; or the error text.
  const char* Host;
  int Port;
  bool Written;
  const char* Scheme;
  const char* Path;
  const char* Err;
};

// Each typed string is parsed under its own rule. The same input can pass or fail depending on the
// rule: "gw.example" gets port 443 under Default443 and is refused under Required.
TEST(GatewayAddress, ParsesUnderEachPortRule) {
  // Short aliases keep each table row on one line.
  const auto dflt = PortRule::Default443, req = PortRule::Required;
  // Points the rows rely on. Surrounding whitespace and tabs are trimmed, and so is whitespace
  // around the port, and "0443" reads as 443. Unbracketed "2001:db8::1" is split at its last
  // colon, so "1" becomes the port and "2001:db8:" fails as a host. The scheme is lowercased and
  // defaults to https. User information is dropped. Path keeps its query and fragment, even with
  // no path at all ("?x"). Error texts quote the offending part as typed.
  const Case cases[] = {
      // Ports: written, defaulted, refused.
      {"gw.example:4433", dflt, "gw.example", 4433, true, "https", "", nullptr},
      {"gw.example", dflt, "gw.example", 443, false, "https", "", nullptr},
      {"gw.example", req, nullptr, 0, false, nullptr, nullptr, "gateway port is required (expected host:port)"},
      {"192.0.2.1", req, nullptr, 0, false, nullptr, nullptr, "gateway port is required (expected host:port)"},
      {" 192.0.2.1: 0443 ", req, "192.0.2.1", 443, true, "https", "", nullptr},
      {"  vpn.example.com:8443  ", req, "vpn.example.com", 8443, true, "https", "", nullptr},
      {"gw.example:0", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway port \"0\""},
      {"gw.example:65536", req, nullptr, 0, false, nullptr, nullptr, "invalid gateway port \"65536\""},
      {"gw.example:", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway port \"\""},
      {"gw.example:https", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway port \"https\""},
      {"gw.example:44x", req, nullptr, 0, false, nullptr, nullptr, "invalid gateway port \"44x\""},
      // IPv6 literals: only in brackets.
      {"https://[2001:db8::1]:8443/portal", req, "2001:db8::1", 8443, true, "https", "/portal", nullptr},
      {"[2001:db8::1]", dflt, "2001:db8::1", 443, false, "https", "", nullptr},
      {"[2001:db8::1]", req, nullptr, 0, false, nullptr, nullptr, "gateway port is required (expected [addr]:port)"},
      {"[2001:db8::1]x", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway address \"[2001:db8::1]x\""},
      {"[2001:db8::1]8443", req, nullptr, 0, false, nullptr, nullptr, "gateway port is required (expected [addr]:port)"},
      {"[2001:db8::1:443", dflt, nullptr, 0, false, nullptr, nullptr, "invalid IPv6 gateway address"},
      {"[gw.example]:443", dflt, nullptr, 0, false, nullptr, nullptr, "invalid IPv6 gateway address"},
      {"2001:db8::1", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway host \"2001:db8:\""},
      // Schemes, user information, paths, queries and fragments.
      {"HTTP://10.0.0.1", dflt, "10.0.0.1", 443, false, "http", "", nullptr},
      {"https://user:pw@gw.example:443/", dflt, "gw.example", 443, true, "https", "/", nullptr},
      {"https://gw.example:4433/svpn/index.cgi?x=1#top", dflt, "gw.example", 4433, true, "https", "/svpn/index.cgi?x=1#top", nullptr},
      {"gw.example?x", dflt, "gw.example", 443, false, "https", "?x", nullptr},
      {"https://gw-1.example:443?x=1#y", req, "gw-1.example", 443, true, "https", "?x=1#y", nullptr},
      {"ht tp://gw.example", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway scheme \"ht tp\""},
      {"://gw.example", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway scheme \"\""},
      // Junk.
      {"   ", dflt, nullptr, 0, false, nullptr, nullptr, "gateway address is required"},
      {"https:///x", req, nullptr, 0, false, nullptr, nullptr, "invalid gateway address"},
      {":443", dflt, nullptr, 0, false, nullptr, nullptr, "gateway host is required"},
      {"gw_1:443", req, nullptr, 0, false, nullptr, nullptr, "invalid gateway host \"gw_1\""},
      {"gw example:443", dflt, nullptr, 0, false, nullptr, nullptr, "invalid gateway host \"gw example\""},
      {"gw;rm -rf:443", req, nullptr, 0, false, nullptr, nullptr, "invalid gateway host \"gw;rm -rf\""},
      {"", req, nullptr, 0, false, nullptr, nullptr, "gateway address is required"},
      {"gw.example:443\t", dflt, "gw.example", 443, true, "https", "", nullptr},
  };
  for (const auto& c : cases) {
    // Labels every failure with the typed input, so the failing row can be found.
    SCOPED_TRACE(c.Typed);
    auto a = gateway::Parse(c.Typed, c.Rule);
    if (c.Err) {
      // An ASSERT failure returns from the whole test body, so later rows are not checked once one
      // fails here.
      ASSERT_FALSE(a);
      // The message is compared in full, so any change in the parser's wording breaks these rows.
      EXPECT_EQ(a.error().message(), c.Err);
      continue;
    }
    // Streams the parser's error, so an unexpected failure shows its reason.
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Host, c.Host);
    EXPECT_EQ(a->Port, c.Port);
    EXPECT_EQ(a->PortWritten, c.Written);
    EXPECT_EQ(a->Scheme, c.Scheme);
    EXPECT_EQ(a->Path, c.Path);
  }
}

// The forms each consumer takes: the dial target, the web origin (the scheme's own port
// when none was written), the pin for the web client and the bypass route's IPv4 address.
TEST(GatewayAddress, FormsForDialsAndWebRequests) {
  // Expected derived forms for one input. Empty Pin and IPv4 strings stand for "none".
  struct Form {
    const char* Typed;
    const char* HostPort;
    const char* Dial;
    const char* Origin;
    const char* Pin;
    const char* IPv4;
  };
  const Form forms[] = {
      {"gw.example", "gw.example:443", "gw.example:443", "https://gw.example", "", ""},
      {"http://gw.example", "gw.example:443", "gw.example:443", "http://gw.example", "", ""},
      // A literal needs no lookup, and so no pin.
      {"[2001:db8::1]", "[2001:db8::1]:443", "[2001:db8::1]:443", "https://[2001:db8::1]", "", ""},
      {"http://192.0.2.1:8080/x", "192.0.2.1:8080", "192.0.2.1:8080", "http://192.0.2.1:8080", "", "192.0.2.1"},
      {"[::ffff:192.0.2.9]:1", "[::ffff:192.0.2.9]:1", "192.0.2.9:1", "https://[::ffff:192.0.2.9]:1", "", "192.0.2.9"},
      {"https://user@[::1]/x", "[::1]:443", "[::1]:443", "https://[::1]", "", ""},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.Typed);
    // Every row is parsed under Default443, so each address ends up with a port.
    auto a = gateway::Parse(f.Typed, PortRule::Default443);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->HostPort(), f.HostPort);
    EXPECT_EQ(a->DialAddress(), f.Dial);
    EXPECT_EQ(a->Origin(), f.Origin);
    EXPECT_EQ(a->WebPin(), f.Pin);
    // IPv4() is empty for names and plain IPv6 literals, and that maps to "" here.
    EXPECT_EQ(a->IPv4() ? a->IPv4()->text() : "", f.IPv4);
  }
  // A resolved name dials its first address and keeps its name for the web.
  auto a = gateway::Parse("http://gw.example", PortRule::Default443);
  ASSERT_TRUE(a);
  // Filling IPs by hand stands in for a lookup. The order matters: the IPv6 entry comes first and
  // is dialled, while IPv4() skips to the first IPv4 entry.
  a->IPs = {*rt::IP::parse("2001:db8::7"), *rt::IP::parse("198.18.0.7")};
  EXPECT_EQ(a->DialAddress(), "[2001:db8::7]:443");
  // The pin has the form host:port:address. Its port is 80, the http scheme's own port, not the
  // dial port 443, because the web client connects to the origin.
  EXPECT_EQ(a->WebPin(), "gw.example:80:[2001:db8::7]");
  EXPECT_EQ(a->IPv4()->text(), "198.18.0.7");
}

}  // namespace
