// Rule language and fallback setting of the routed proxy.
#include <gtest/gtest.h>

#include "pkg/userspace/route.hpp"

namespace userspace {
namespace {

struct MatchCase {
  const char* Rules;
  const char* Host;
  uint16_t Port;
  bool Tunnel;
};

TEST(RouteRules, MatchTable) {
  const MatchCase cases[] = {
      // Networks and suffixes with a port.
      {"10.0.0.0/8, *.corp.example:443", "10.1.2.3", 80, true},
      {"10.0.0.0/8, *.corp.example:443", "git.corp.example", 443, true},
      {"10.0.0.0/8, *.corp.example:443", "git.corp.example", 22, false},
      {"10.0.0.0/8, *.corp.example:443", "corp.example", 443, false},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      // Names are never resolved for network rules, even when they would land inside.
      {"10.0.0.0/8", "intranet.example", 80, false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", 80, true},
      {"10.1.2.3/8", "10.200.0.1", 80, true},  // host bits of the rule are ignored
      {"fd00::/8", "fd12::1", 80, true},
      {"fd00::/8", "10.1.2.3", 80, false},
      {"10.0.0.0/8:22", "10.0.0.1", 22, true},
      {"10.0.0.0/8:22", "10.0.0.1", 23, false},
      // Suffixes, either spelling, any case.
      {"*.Corp.Example", "git.corp.example", 80, true},
      {".corp.example", "GIT.CORP.EXAMPLE", 80, true},
      {".corp.example", "corp.example", 80, false},
      {".corp.example", "xcorp.example", 80, false},
      // Port-only rules.
      {":8443", "anything.example", 8443, true},
      {":8443", "10.0.0.1", 8443, true},
      {":8443", "anything.example", 443, false},
      {"[]", "anything.example", 80, false},
      // Everything.
      {"*", "whatever.example", 1, true},
      {"*:80", "whatever.example", 80, false},  // a host rule for the name "*"
      {"*:80", "*", 80, true},
      // Exact hosts: names ignore case, addresses compare in canonical form.
      {"Host.Example", "host.example", 5, true},
      {"host.example", "www.host.example", 5, false},
      {"[fd00::1]:443", "fd00::1", 443, true},
      {"[fd00::1]:443", "fd00:0::1", 443, true},
      {"[fd00::1]:443", "fd00::1", 80, false},
      {"2001:DB8::1:x", "2001:db8::1:x", 1, true},  // last group not a number: kept whole
      {"::FFFF:10.0.0.1", "10.0.0.1", 1, true},  // a dotted tail is no port; mapped form is IPv4
      {"fd00::1", "fd00::1", 1, false},           // unbracketed: "1" is taken as the port, "fd00:" as a name
      {"[::FFFF:10.0.0.1]", "10.0.0.1", 1, true},
      {"192.168.1.1", "192.168.1.1", 9, true},
      // Lists: separators and order.
      {"a.example\tb.example\r\n,,c.example", "c.example", 1, true},
      {" a.example ,  b.example ", "b.example", 1, true},
      {"", "a.example", 1, false},
  };
  for (const auto& c : cases) {
    auto rules = ParseRouteRules(c.Rules);
    ASSERT_TRUE(rules) << c.Rules << ": " << rules.error().message();
    EXPECT_EQ(MatchAnyRule(*rules, c.Host, c.Port), c.Tunnel) << "rules " << c.Rules << " dest " << c.Host << ":" << c.Port;
  }
}

TEST(RouteRules, ParsedForm) {
  auto r = ParseRouteRule("*.Corp.Example:443");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Suffix, ".corp.example");
  EXPECT_TRUE(r->HasPort);
  EXPECT_EQ(r->Port, 443);

  r = ParseRouteRule("[2001:0DB8:0:0::1]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "2001:db8::1");
  EXPECT_FALSE(r->HasPort);

  r = ParseRouteRule("host.example:+80");  // a signed integer is still an integer
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "host.example");
  EXPECT_EQ(r->Port, 80);

  r = ParseRouteRule("host.example:");  // nothing after the colon: not a port
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Host, "host.example:");
  EXPECT_FALSE(r->HasPort);
}

TEST(RouteRules, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.example, host.corp.example:70000", R"(route rule "host.corp.example:70000": port out of range)"},
      {"x:-1", R"(route rule "x:-1": port out of range)"},
      {"10.0.0.0/33", R"(route rule "10.0.0.0/33": invalid CIDR: invalid CIDR address: 10.0.0.0/33)"},
      {"10.0.0.0/8/8", R"(route rule "10.0.0.0/8/8": invalid CIDR: invalid CIDR address: 10.0.0.0/8/8)"},
      {"corp.example/16", R"(route rule "corp.example/16": invalid CIDR: invalid CIDR address: corp.example/16)"},
      {"fd00::/129", R"(route rule "fd00::/129": invalid CIDR: invalid CIDR address: fd00::/129)"},
  };
  for (auto& [text, want] : cases) {
    auto r = ParseRouteRules(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(RouteFallback, ParseTable) {
  struct Case {
    const char* Text;
    const char* Scheme;  // nullptr: no fallback (direct)
    const char* Addr;
    const char* Error;
  };
  const Case cases[] = {
      {"", nullptr, nullptr, nullptr},
      {"  \t", nullptr, nullptr, nullptr},
      {"127.0.0.1:7897", "http", "127.0.0.1:7897", nullptr},
      {" http://proxy.example ", "http", "proxy.example:80", nullptr},
      {"socks5h://127.0.0.1", "socks5", "127.0.0.1:1080", nullptr},
      {"socks5://[::1]", "socks5", "[::1]:1080", nullptr},
      {"SOCKS5://h.example:9050", "socks5", "h.example:9050", nullptr},
      {"HTTP://user:secret@proxy.example:3128/ignored", "http", "proxy.example:3128", nullptr},
      {"ftp://h.example", nullptr, nullptr, R"(fallback proxy "ftp://h.example": unsupported scheme "ftp")"},
      {"Socks4://h.example", nullptr, nullptr, R"(fallback proxy "Socks4://h.example": unsupported scheme "Socks4")"},
      {"http://h.example:abc", nullptr, nullptr,
       R"(fallback proxy "http://h.example:abc": parse "http://h.example:abc": invalid port ":abc" after host)"},
      {"http://[::1", nullptr, nullptr, R"(fallback proxy "http://[::1": parse "http://[::1": missing ']' in host)"},
  };
  for (const auto& c : cases) {
    auto d = NewProxyDialer(c.Text);
    if (c.Error) {
      ASSERT_FALSE(d) << c.Text;
      EXPECT_EQ(d.error().message(), c.Error);
      continue;
    }
    ASSERT_TRUE(d) << c.Text << ": " << d.error().message();
    if (!c.Scheme) {
      EXPECT_FALSE(d->has_value()) << c.Text;
      continue;
    }
    ASSERT_TRUE(d->has_value()) << c.Text;
    EXPECT_EQ((*d)->Scheme, c.Scheme) << c.Text;
    EXPECT_EQ((*d)->Addr, c.Addr) << c.Text;
  }
}

}  // namespace
}  // namespace userspace
