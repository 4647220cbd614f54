/*
 * Tests the HTTPS client's cookie jar through its public calls. Cookies arrive as Set-Cookie lines
 * tied to the URL they came from, or are planted with Set. They come back as the Cookie header, a
 * single value or a list for a request URL. A table of cases checks the domain, path, Secure,
 * expiry, ordering and malformed-line rules. Further tests check planting with its error texts,
 * and the caps on cookie count and size.
 */
#include "pkg/https/cookie_jar.hpp"

#include <gtest/gtest.h>

namespace {

// Each case: Set-Cookie lines received from `from`, then the Cookie header a request to
// `to` carries.
TEST(CookieJar, WhatGoesWhere) {
  // One row: the Set lines are fed in order as if received from From, and Header is the exact
  // Cookie header expected on a request to To, where an empty string means no cookie is sent.
  struct Case {
    std::string Name;
    std::string From;
    std::vector<std::string> Set;
    std::string To;
    std::string Header;
  };
  // Expected headers list longer paths first and, among equal paths, the earlier-set cookie first;
  // a replaced cookie keeps its first place, so "a=1", "b=2", "a=3" gives "a=3; b=2".
  std::vector<Case> cases = {
      {"same host", "https://gw.test/a", {"s=1"}, "https://gw.test/x", "s=1"},
      {"another port of the same host", "https://gw.test:8443/", {"s=1"}, "http://gw.test:80/", "s=1"},
      {"host-only cookie stays off subdomains", "https://gw.test/", {"s=1"}, "https://vpn.gw.test/", ""},
      {"domain cookie reaches subdomains", "https://vpn.gw.test/", {"s=1; Domain=.GW.test"}, "https://x.gw.test/", "s=1"},
      {"domain outside the host is refused", "https://gw.test/", {"s=1; Domain=other.test"}, "https://other.test/", ""},
      {"suffix that is not a label is refused", "https://evilgw.test/", {"s=1; Domain=gw.test"}, "https://gw.test/", ""},
      {"address as domain for itself", "https://10.0.0.1/", {"s=1; Domain=10.0.0.1"}, "https://10.0.0.1/", "s=1"},
      {"default path is the directory", "https://gw.test/svpn/index.cgi", {"s=1"}, "https://gw.test/other", ""},
      {"default path matches below it", "https://gw.test/svpn/index.cgi", {"s=1"}, "https://gw.test/svpn/x", "s=1"},
      {"path is a prefix at a slash", "https://gw.test/", {"s=1; Path=/vone"}, "https://gw.test/vonex", ""},
      {"path matches itself and below", "https://gw.test/", {"s=1; path=/vone", "t=2; Path=/vone/"}, "https://gw.test/vone/login",
       "t=2; s=1"},
      {"longer paths first", "https://gw.test/", {"a=1; Path=/", "b=2; Path=/x/y", "c=3; Path=/x"}, "https://gw.test/x/y/z",
       "b=2; c=3; a=1"},
      {"secure only over https", "https://gw.test/", {"s=1; Secure"}, "http://gw.test/", ""},
      {"replaced value keeps its place", "https://gw.test/", {"a=1", "b=2", "a=3"}, "https://gw.test/", "a=3; b=2"},
      {"same name, other path: both", "https://gw.test/", {"a=1", "a=2; Path=/p"}, "https://gw.test/p", "a=2; a=1"},
      {"max-age 0 removes", "https://gw.test/", {"a=1", "a=; Max-Age=0"}, "https://gw.test/", ""},
      {"expires in the past removes", "https://gw.test/", {"a=1", "a=x; Expires=Thu, 01 Jan 1970 00:00:01 GMT"},
       "https://gw.test/", ""},
      {"max-age wins over expires", "https://gw.test/", {"a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60"},
       "https://gw.test/", "a=1"},
      {"future expiry kept", "https://gw.test/", {"a=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}, "https://gw.test/", "a=1"},
      {"two-digit year of the old form", "https://gw.test/", {"a=1", "a=x; expires=Sunday, 06-Nov-94 08:49:37 GMT"},
       "https://gw.test/", ""},
      {"date written as asctime", "https://gw.test/", {"a=1; Expires=Sun Nov  6 08:49:37 2094"}, "https://gw.test/", "a=1"},
      {"unreadable date is no expiry", "https://gw.test/", {"a=1; Expires=Mon, 31 Feb 1999 25:00:00 GMT", "b=2; Expires=soon"},
       "https://gw.test/", "a=1; b=2"},
      {"blanks trimmed, value kept whole", "https://gw.test/", {"  sid = a=b==  ; HttpOnly"}, "https://gw.test/", "sid=a=b=="},
      {"malformed lines are ignored", "https://gw.test/", {"", "novalue", "=x", "; a=1", "bad name=1", "ok=1"},
       "https://gw.test/", "ok=1"},
      {"unparsable request URL", "https://gw.test/", {"a=1"}, "not a url", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new jar for every row, so cookies from earlier rows cannot leak into this row's header.
    https::CookieJar jar;
    for (auto& s : c.Set) jar.SetFromHeader(c.From, s);
    EXPECT_EQ(jar.Header(c.To), c.Header);
  }
}

TEST(CookieJar, SetAndGet) {
  https::CookieJar jar;
  const std::string base = "https://gw.test:4430";
  // Set returns an error that tests false on success; the planted cookie is host-only with path
  // "/", so it reaches every path of gw.test but not sub.gw.test.
  EXPECT_FALSE(jar.Set(base, "Dptech_SSLID", "abc"));
  EXPECT_EQ(jar.Get(base, "Dptech_SSLID"), "abc");
  EXPECT_EQ(jar.Get(base + "/any/path", "Dptech_SSLID"), "abc");  // path "/"
  EXPECT_EQ(jar.Get("https://sub.gw.test", "Dptech_SSLID"), std::nullopt);
  EXPECT_EQ(jar.Get(base, "other"), std::nullopt);

  // A planted cookie is the same cookie the gateway would set: the later one wins.
  jar.SetFromHeader(base + "/login", "Dptech_SSLID=deleted; Path=/");
  EXPECT_EQ(jar.Get(base, "Dptech_SSLID"), "deleted");
  // For lists the cookies a request would carry; a single entry shows the received cookie replaced
  // the planted one instead of sitting beside it.
  ASSERT_EQ(jar.For(base).size(), 1u);

  struct Bad {
    std::string Url, Name, Value, Err;
  };
  // Each bad input must fail with a message starting with Err; only that prefix is compared, so
  // the URL parse error for a schemeless address may add its own detail.
  for (auto& b : std::vector<Bad>{
           {base, "", "v", "https: invalid cookie name \"\""},
           {base, "a;b", "v", "https: invalid cookie name \"a;b\""},
           {base, "a=b", "v", "https: invalid cookie name \"a=b\""},
           {base, "a", "v;x=1", "https: invalid value for cookie \"a\""},
           {base, "a", std::string(5000, 'v'), "https: cookie \"a\" is too large"},
           {"gw.test", "a", "v", "parse \"gw.test\": "},
       }) {
    SCOPED_TRACE(b.Name);
    auto err = jar.Set(b.Url, b.Name, b.Value);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, b.Err.size()), b.Err) << err.message();
  }
  ASSERT_EQ(jar.For(base).size(), 1u);  // nothing bad got in
}

// A peer cannot make the jar grow without bound.
TEST(CookieJar, Bounded) {
  https::CookieJar jar;
  const std::string base = "https://gw.test/";
  // MaxCookies + 50 distinct names from one host, so exactly 50 must be dropped.
  for (size_t i = 0; i < https::CookieJar::MaxCookies + 50; i++) jar.SetFromHeader(base, "c" + std::to_string(i) + "=v");
  auto all = jar.For(base);
  ASSERT_EQ(all.size(), https::CookieJar::MaxCookies);
  EXPECT_EQ(all.front().Name, "c50");  // the oldest went first
  // The value alone is MaxCookieBytes long, so with its name and '=' the cookie is over the size
  // cap and is expected to be refused.
  jar.SetFromHeader(base, "big=" + std::string(https::CookieJar::MaxCookieBytes, 'x'));
  EXPECT_EQ(jar.Get(base, "big"), std::nullopt);
}

}  // namespace
