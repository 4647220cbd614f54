/*
 * Checks base64 encoding with the standard alphabet and padding, and GB18030 decoding to UTF-8,
 * for both accepted and refused input. A refusal names the offset of the byte where decoding
 * failed.
 */
#include <gtest/gtest.h>

#include "pkg/rt/text.hpp"

// RFC 4648 section 10, and bytes that use "+" and "/".
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string In, Out;
  };
  // Every three input bytes give four characters; one or two left over are padded with "==" or
  // "=", so "f" gives "Zg==" and "fo" gives "Zm8=".
  Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (auto& c : cases) EXPECT_EQ(rt::base64_encode(c.In), c.Out) << c.In;
  // The byte-span overload must encode exactly as the string overload does.
  std::vector<uint8_t> bytes{0xfb, 0xef};
  EXPECT_EQ(rt::base64_encode(std::span<const uint8_t>(bytes)), "++8=");
}

TEST(Gb18030, DecodesToUtf8) {
  struct Case {
    const char* Name;
    std::string In, Out;
  };
  Case cases[] = {
      {"ascii", "login ok", "login ok"},
      {"empty", "", ""},
      {"two-byte (GBK)", "\xB4\xEF\xB5\xBD\xC9\xCF\xCF\xDE", "达到上限"},
      {"mixed", "err: \xB9\xAB\xD3\xC3!", "err: 公用!"},
      {"ideographic space", "\xA1\xA1", "\xE3\x80\x80"},
      {"four-byte, BMP", "\x81\x30\x81\x30", "\xC2\x80"},
      {"four-byte, beyond the BMP", "\x90\x30\x81\x30", "\xF0\x90\x80\x80"},
  };
  for (auto& c : cases) {
    auto got = rt::decode_gb18030(c.In);
    ASSERT_TRUE(got.has_value()) << c.Name << ": " << got.error().message();
    EXPECT_EQ(*got, c.Out) << c.Name;
  }
}

TEST(Gb18030, RefusesBytesThatAreNotGb18030) {
  struct Case {
    const char* Name;
    std::string In;
    std::string Err;
  };
  // A bad or cut-off multibyte sequence is reported at its first byte, so "x\xD6\x7f" fails at
  // byte 1, the lead, not at the trail byte 2.
  Case cases[] = {
      {"0xff", "\xff", "not valid GB18030 text at byte 0"},
      {"lone 0x80", "ab\x80", "not valid GB18030 text at byte 2"},
      {"lead byte cut off at the end", "ok\xD6", "not valid GB18030 text at byte 2"},
      {"bad trail byte", "x\xD6\x7f", "not valid GB18030 text at byte 1"},
      {"four-byte form cut short", "\x81\x30\x81", "not valid GB18030 text at byte 0"},
      {"UTF-8 is not GB18030 here", "\xE4\xB8\xAD\xE6\x96", "not valid GB18030 text at byte 4"},
  };
  for (auto& c : cases) {
    auto got = rt::decode_gb18030(c.In);
    // The streamed *got is only evaluated when the assertion fails, that is, when decoding
    // unexpectedly succeeded and a value exists.
    ASSERT_FALSE(got.has_value()) << c.Name << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.Err) << c.Name;
  }
}
