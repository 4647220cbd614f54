/*
 * Exercises rt::IP and rt::Prefix: parsing text, the canonical text they print back, IPv4-mapped
 * IPv6 treated as IPv4, equality, hashing, ordering, byte and socket-address conversion, and
 * prefix masking and containment. Each table-driven test checks refused inputs first. For every
 * accepted case it then checks the printed text and flags, and that the printed text parses back
 * to an equal value.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <unordered_set>

#include "pkg/rt/ip.hpp"

namespace {

// Dereferences the optional without checking, so it only gets literals the parse tests accept; a
// refused string here would be undefined behaviour rather than a test failure.
rt::IP IPOf(const char* s) { return *rt::IP::parse(s); }

}  // namespace

TEST(IP, ParseAndCanonicalText) {
  // Text is what both text() and fmt formatting must print. Is4 says whether the address reads as
  // IPv4, mapped ones included. Form4 says whether it was given in the four-byte dotted form.
  struct Case {
    std::string In;
    const char* Text;
    bool Is4, Form4;
  };
  const Case cases[] = {
      {"198.18.0.1", "198.18.0.1", true, true},
      {"0.0.0.0", "0.0.0.0", true, true},
      {"255.255.255.255", "255.255.255.255", true, true},
      {"::ffff:198.18.0.1", "198.18.0.1", true, false},  // mapped reads as IPv4
      {"::FFFF:c612:1", "198.18.0.1", true, false},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false, false},
      {"::", "::", false, false},
      {"::1", "::1", false, false},
      {"fe80::1:0:0:1", "fe80::1:0:0:1", false, false},
  };
  // Each must make parse return no value: short or out-of-range octets, leading zeros, signs,
  // whitespace, a prefix suffix, brackets, a second "::", a zone, a name, a NUL inside the
  // string's 15 bytes, and a 60-digit run.
  const std::string refused[] = {
      "",
      "198.18.0",
      "198.18.0.256",
      "198.18.0.01",  // leading zeros read as octal elsewhere
      "+1.2.3.4",
      " 198.18.0.1",
      "198.18.0.1/32",
      "[::1]",
      "2001:db8::1::2",
      "fe80::1%eth0",
      "example.com",
      std::string("198.18.0.1\0junk", 15),  // cut short by a NUL, not accepted
      std::string(60, '1'),
  };
  for (const auto& r : refused) EXPECT_FALSE(rt::IP::parse(r).has_value()) << r;
  // Only the dotted form is IPv4 text.
  EXPECT_TRUE(rt::IP::parse4("198.18.0.1").has_value());
  // parse4 takes only dotted text, so the mapped form is refused here although parse reads it as
  // IPv4.
  EXPECT_FALSE(rt::IP::parse4("::ffff:198.18.0.1").has_value());
  EXPECT_FALSE(rt::IP::parse4("::1").has_value());
  for (const auto& c : cases) {
    auto a = rt::IP::parse(c.In);
    ASSERT_TRUE(a.has_value()) << c.In;
    // text() and fmt formatting must agree, so logs and direct calls print the same form.
    EXPECT_EQ(a->text(), c.Text) << c.In;
    EXPECT_EQ(fmt::format("{}", *a), c.Text) << c.In;
    EXPECT_EQ(a->is4(), c.Is4) << c.In;
    EXPECT_EQ(a->is4_form(), c.Form4) << c.In;
    EXPECT_EQ(rt::IP::parse(a->text()), a) << "text reads back: " << c.In;
  }
}

TEST(IP, FormsCompareHashAndConvert) {
  auto v4 = IPOf("10.1.2.3"), mapped = IPOf("::ffff:10.1.2.3"), v6 = IPOf("2001:db8::a");
  // One address whatever its form: equal, same hash, one entry in a set.
  EXPECT_EQ(v4, mapped);
  EXPECT_EQ(std::hash<rt::IP>{}(v4), std::hash<rt::IP>{}(mapped));
  std::unordered_set<rt::IP> set{v4, mapped, v6};
  // Three inserts, but v4 and mapped collapse into one entry.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(v4, v6);
  EXPECT_LT(IPOf("10.1.2.3"), IPOf("10.1.2.4"));
  EXPECT_LT(IPOf("::1"), IPOf("10.0.0.0"));  // by the 16-byte form

  EXPECT_EQ(v4.as4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(v4.as4_uint(), 0x0a010203u);
  EXPECT_EQ(rt::IP::v4(0x0a010203u), v4);
  // bytes() follows is4, not the written form, so the mapped address yields four bytes.
  EXPECT_EQ(mapped.bytes().size(), 4u);
  EXPECT_EQ(v6.bytes().size(), 16u);
  // as16 uses the mapped layout: bytes 10 and 11 are 0xff ahead of the four IPv4 bytes.
  EXPECT_EQ(v4.as16()[10], 0xff);

  const uint8_t four[] = {198, 18, 0, 1}, three[] = {1, 2, 3};
  // from_bytes picks the family by length: 4 gives the IPv4 form and 16 gives IPv6; any other
  // length, empty included, gives no value.
  EXPECT_EQ(rt::IP::from_bytes(four), IPOf("198.18.0.1"));
  EXPECT_TRUE(rt::IP::from_bytes(four)->is4_form());
  EXPECT_EQ(rt::IP::from_bytes(v6.as16()), v6);
  EXPECT_FALSE(rt::IP::from_bytes(three).has_value());
  EXPECT_FALSE(rt::IP::from_bytes({}).has_value());

  // Loopback covers all of 127/8, not only 127.0.0.1.
  EXPECT_TRUE(IPOf("127.3.0.1").is_loopback());
  EXPECT_TRUE(IPOf("::1").is_loopback());
  EXPECT_FALSE(IPOf("198.18.0.1").is_loopback());
  EXPECT_TRUE(IPOf("0.0.0.0").is_unspecified());
  // A default IP is the all-zero IPv6 address, so it is unspecified and prints "::".
  EXPECT_TRUE(rt::IP().is_unspecified());
  EXPECT_EQ(rt::IP().text(), "::");
}

TEST(IP, SocketAddressesBothWays) {
  for (const char* text : {"198.18.0.7", "::ffff:198.18.0.7", "2001:db8::7"}) {
    auto a = IPOf(text);
    auto sa = rt::to_sockaddr(a, 4443);
    // Anything is4, mapped included, becomes sockaddr_in with a matching len; the rest become
    // sockaddr_in6. from_sockaddr returns the address and port, and refuses other families and
    // null.
    EXPECT_EQ(sa.get()->sa_family, a.is4() ? AF_INET : AF_INET6) << text;
    EXPECT_EQ(sa.len, a.is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
    auto back = rt::from_sockaddr(sa.get());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->first, a) << text;
    EXPECT_EQ(back->second, 4443) << text;
  }
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(rt::from_sockaddr(&unix_family).has_value());
  EXPECT_FALSE(rt::from_sockaddr(nullptr).has_value());
}

TEST(Prefix, ParseMaskAndContain) {
  struct Case {
    const char* In;
    // Text keeps host bits as written; Masked is the text after host bits are cleared. InNet and
    // OutNet list addresses contains must accept or reject.
    const char* Text;
    const char* Masked;
    std::vector<const char*> InNet, OutNet;
  };
  const Case cases[] = {
      {"198.18.0.0/15", "198.18.0.0/15", "198.18.0.0/15", {"198.19.255.255", "::ffff:198.18.0.1"}, {"198.20.0.0", "2001:db8::1"}},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", {"10.255.0.1"}, {"11.0.0.0"}},
      {"10.1.2.3/32", "10.1.2.3/32", "10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.4"}},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1"}},  // IPv4 only
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::", "10.0.0.1"}},
      {"::/0", "::/0", "::/0", {"2001:db8::1"}, {"10.0.0.1"}},  // IPv6 only
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", {"10.9.9.9"}, {"11.0.0.1"}},  // mapped: IPv6 bit count
  };
  // Refused: bit counts over the family width (33, 129), empty, oversized or signed counts, no
  // slash, a short address, a name, or no address at all.
  for (const char* r : {"198.18.0.0/33", "2001:db8::/129", "198.18.0.0/", "198.18.0.0/1234", "198.18.0.0/-1",
                        "198.18.0.0/+8", "198.18.0.0", "198.18.0/24", "host.example/24", "/24"})
    EXPECT_FALSE(rt::Prefix::parse(r).has_value()) << r;
  for (const auto& c : cases) {
    auto p = rt::Prefix::parse(c.In);
    ASSERT_TRUE(p.has_value()) << c.In;
    EXPECT_EQ(p->text(), c.Text) << c.In;
    EXPECT_EQ(p->masked().text(), c.Masked) << c.In;
    // Masking twice changes nothing.
    EXPECT_EQ(p->masked().masked(), p->masked()) << c.In;
    EXPECT_EQ(rt::Prefix::parse(p->text()), p) << "text reads back: " << c.In;
    for (auto a : c.InNet) {
      EXPECT_TRUE(p->contains(IPOf(a))) << c.In << " " << a;
      // contains gives the same answer before and after masking, so it ignores host bits.
      EXPECT_TRUE(p->masked().contains(IPOf(a))) << c.In << " " << a;
    }
    for (auto a : c.OutNet) EXPECT_FALSE(p->contains(IPOf(a))) << c.In << " " << a;
  }
  // make bounds the bit count by the address's family: 40 is over 32, -1 is refused, and 128 fits
  // IPv6.
  EXPECT_TRUE(rt::Prefix::make(IPOf("198.18.0.0"), 24).has_value());
  EXPECT_FALSE(rt::Prefix::make(IPOf("198.18.0.0"), 40).has_value());
  EXPECT_FALSE(rt::Prefix::make(IPOf("198.18.0.0"), -1).has_value());
  EXPECT_TRUE(rt::Prefix::make(IPOf("2001:db8::"), 128).has_value());
}
