#include "dptech/sslvpn/legacy_config.hpp"

#include <gtest/gtest.h>

namespace sslvpn = dptech::sslvpn;

namespace {

const std::string Tun = "<TUN_INFO net=\"184549386\" mask=\"4294967040\"/>";  // 11.0.0.10/24
// Each encKey is exactly 16 characters; the parser uses these characters as the raw AES-128 key
// bytes, so this length is required.
const std::string Sas =
    "<SA_OUT sport=\"1\" dport=\"2\" spi=\"3\" authKey=\"a\" encKey=\"0123456789abcdef\"/>"
    "<SA_IN sport=\"4\" dport=\"5\" spi=\"6\" authKey=\"b\" encKey=\"fedcba9876543210\"/>";

}  // namespace

TEST(LegacyConfig, CharacterSetsAndDeclarations) {
  struct Case {
    const char* Name;
    std::string Body;
    std::string Route;  // the one IP_RES expected
  };
  Case cases[] = {
      {"no declaration", Tun + Sas + "<IP_RES net=\"167772160\" mask=\"4278190080\"/>", "10.0.0.0/8"},
      {"GBK declaration with GBK bytes",
       "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n" + Tun + Sas +
           "<IP_RES net=\"167772160\" mask=\"4278190080\" name=\"\xC4\xDA\xCD\xF8\"/>",
       "10.0.0.0/8"},
      {"gb2312, single quotes, any case", "<?XML version='1.0' encoding='gb2312' ?>" + Tun + Sas +
                                              "<IP_RES net='167772160' mask='4278190080' note='\xD6\xD0'/>",
       "10.0.0.0/8"},
      {"declaration twice, after content", Tun + "<?xml version=\"1.0\" encoding=\"GB18030\"?>" + Sas +
                                               "<?xml version=\"1.0\"?><IP_RES net=\"167772160\" mask=\"4278190080\"/>",
       "10.0.0.0/8"},
      {"undeclared GBK bytes are decoded, not refused",
       Tun + Sas + "<IP_RES net=\"167772160\" mask=\"4278190080\" name=\"\xCD\xF8\"/>", "10.0.0.0/8"},
      {"undeclared bytes that are no text at all pass",
       Tun + Sas + "<IP_RES net=\"167772160\" mask=\"4278190080\" name=\"\xff\xff\"/>", "10.0.0.0/8"},
      {"host bits of a route are cleared", Tun + Sas + "<IP_RES net=\"167772161\" mask=\"4294901760\"/>", "10.0.0.0/16"},
      {"signed and plus-signed numbers", Tun + Sas + "<IP_RES net=\"+167772160\" mask=\"-16777216\"/>", "10.0.0.0/8"},
      {"64-bit numbers keep their low 32 bits", Tun + Sas + "<IP_RES net=\"4462739456\" mask=\"8589934336\"/>",
       "10.0.0.0/24"},
      {"unknown elements and text ignored", "junk" + Tun + "<EXTRA a=\"x\">t</EXTRA>" + Sas +
                                                "<IP_RES net=\"167772160\" mask=\"4278190080\"/>",
       "10.0.0.0/8"},
  };
  for (auto& c : cases) {
    auto cfg = sslvpn::ParseLegacyConfig(c.Body);
    ASSERT_TRUE(cfg.has_value()) << c.Name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->AssignedIP.text(), "11.0.0.10") << c.Name;
    ASSERT_EQ(cfg->Routes.size(), 1u) << c.Name;
    EXPECT_EQ(cfg->Routes[0].Net().text(), c.Route) << c.Name;
  }
}

// Nothing malformed gets through: every refusal names what is wrong.
TEST(LegacyConfig, MalformedInputIsRefusedWithAReason) {
  struct Case {
    const char* Name;
    std::string Body;
    std::string Err;  // prefix
  };
  std::string sa_in = "<SA_IN sport=\"4\" dport=\"5\" spi=\"6\" authKey=\"b\" encKey=\"fedcba9876543210\"/>";
  // Number rules differ by field. A net value with a leading blank, or one past 64 bits, is
  // "invalid number". A negative SPI, or one at 2^32, is also refused as "invalid number", whereas
  // ports are parsed as signed numbers first, so -1 and 65536 reach the range check. 4278255360 is
  // 0xFF00FF00, so the error shows 255.0.255.0. A 32-character hex key is not decoded and counts
  // as 32 bytes.
  Case cases[] = {
      {"unclosed element", Tun + "<SA_OUT>", "XML syntax error at offset "},
      {"stray closing tag", "</TUN_INFO>" + Tun + Sas, "XML syntax error at offset "},
      {"attribute without quotes", "<TUN_INFO net=1/>", "XML syntax error at offset "},
      {"wrapper closed by the body", "</root><root>" + Tun + Sas, "XML syntax error: elements outside the document"},
      {"empty body", "", "no TUN_INFO element"},
      {"no SA_OUT", Tun + sa_in, "no SA_OUT element"},
      {"no SA_IN", Tun + "<SA_OUT spi=\"3\" encKey=\"0123456789abcdef\"/>", "no SA_IN element"},
      {"address is not a number", "<TUN_INFO net=\"10.0.0.1\" mask=\"0\"/>" + Sas,
       "TUN_INFO: net: invalid number \"10.0.0.1\""},
      {"address beyond 64 bits", "<TUN_INFO net=\"99999999999999999999\" mask=\"0\"/>" + Sas,
       "TUN_INFO: net: invalid number"},
      {"no address", "<TUN_INFO mask=\"4294967040\"/>" + Sas, "TUN_INFO: no address"},
      {"mask with holes", "<TUN_INFO net=\"184549386\" mask=\"4278255360\"/>" + Sas,
       "TUN_INFO: mask 255.0.255.0 is not contiguous"},
      {"route mask with holes", Tun + Sas + "<IP_RES net=\"167772160\" mask=\"1\"/>",
       "IP_RES: mask 0.0.0.1 is not contiguous"},
      {"route net with blanks", Tun + Sas + "<IP_RES net=\" 167772160\" mask=\"4278190080\"/>",
       "IP_RES: net: invalid number \" 167772160\""},
      {"short AES key", Tun + "<SA_OUT spi=\"3\" encKey=\"short\"/>" + sa_in, "SA_OUT: encKey is 5 bytes (expected 16)"},
      {"AES key given in hex", Tun + "<SA_OUT spi=\"3\" encKey=\"000102030405060708090a0b0c0d0e0f\"/>" + sa_in,
       "SA_OUT: encKey is 32 bytes (expected 16)"},
      {"negative SPI", Tun + "<SA_OUT spi=\"-3\" encKey=\"0123456789abcdef\"/>" + sa_in, "SA_OUT: spi: invalid number \"-3\""},
      {"SPI beyond 32 bits", Tun + "<SA_OUT spi=\"4294967296\" encKey=\"0123456789abcdef\"/>" + sa_in,
       "SA_OUT: spi: invalid number \"4294967296\""},
      {"port out of range", Tun + "<SA_OUT spi=\"3\" sport=\"65536\" encKey=\"0123456789abcdef\"/>" + sa_in,
       "SA_OUT: sport: port 65536 out of range"},
      {"negative port", Tun + "<SA_OUT spi=\"3\" dport=\"-1\" encKey=\"0123456789abcdef\"/>" + sa_in,
       "SA_OUT: dport: port -1 out of range"},
      {"declared GBK, bytes that are not GB18030", "<?xml version=\"1.0\" encoding=\"GBK\"?>" + Tun + Sas + "\x80",
       "declared encoding \"gbk\": not valid GB18030 text at byte "},
  };
  // Only the prefix of each message is compared, so offsets and trailing detail may change without
  // breaking the test.
  for (auto& c : cases) {
    auto cfg = sslvpn::ParseLegacyConfig(c.Body);
    ASSERT_FALSE(cfg.has_value()) << c.Name;
    EXPECT_TRUE(cfg.error().message().starts_with(c.Err)) << c.Name << ": " << cfg.error().message();
  }
}

// Keys are the attribute texts' bytes; a declared GBK text is decoded first.
TEST(LegacyConfig, KeysArePlainTextBytes) {
  // The authKey "&lt;k&amp;ey&gt;" must come out as the five unescaped characters <k&ey>. SA_IN
  // has no authKey and no ports, and there is no IP_RES, so an empty HMAC key and an empty route
  // list are valid.
  auto cfg = sslvpn::ParseLegacyConfig(Tun +
                                       "<SA_OUT sport=\"0\" dport=\"0\" spi=\"0\" authKey=\"&lt;k&amp;ey&gt;\" "
                                       "encKey=\"0123456789abcdef\"/>" +
                                       "<SA_IN spi=\"1\" encKey=\"fedcba9876543210\"/>");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(std::string(cfg->OutboundSA.HMACKey.begin(), cfg->OutboundSA.HMACKey.end()), "<k&ey>");
  EXPECT_TRUE(cfg->InboundSA.HMACKey.empty());
  EXPECT_EQ(cfg->OutboundSA.LocalPort, 0);
  EXPECT_TRUE(cfg->Routes.empty());
}
