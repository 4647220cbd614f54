#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/rt/crypto.hpp"

namespace {

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
std::vector<uint8_t> counting(uint8_t from, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

struct AesCase {
  const char* name;
  std::vector<uint8_t> key, iv, plain, cipher;
};

// The published AES-128-CBC test vectors for IPsec ESP.
std::vector<AesCase> aes_cases() {
  return {
      {"one block", hex("06a9214036b8a15b512e03d534120006"), hex("3dafba429d9eb430b422da802c9fac41"),
       bytes("Single block msg"), hex("e353779c1079aeb82708942dbe77181a")},
      {"two blocks", hex("c286696d887c9aa0611bbb3e2025a45a"), hex("562e17996d093d28ddb3ba695a2e6f58"), counting(0x00, 32),
       hex("d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1")},
      {"three blocks", hex("6c3ea0477630ce21a2ce334aa746c2cd"), hex("c782dc4c098c66cbd9cd27d825682c81"),
       bytes("This is a 48-byte message (exactly 3 AES blocks)"),
       hex("d0a02b3836451753d493665d33f0e8862dea54cdb293abc7506939276772f8d5021c19216bad525c8579695d83ba2684")},
      {"four blocks", hex("56e47a38c5598974bc46903dba290349"), hex("8ce82eefbea0da3c44699ed7db51b7d9"), counting(0xa0, 64),
       hex("c30e32ffedc0774e6aff6af0869f71aa0f3af07a9a31a9c684db207eb0ef8e4e35907aa632c3ffdf868bb7b29d3d46ad83ce9f9a"
           "102ee99d49a53e87f4c3da55")},
  };
}

}  // namespace

TEST(Aes128Cbc, KnownAnswersBothWaysAndInPlace) {
  for (auto& c : aes_cases()) {
    SCOPED_TRACE(c.name);
    auto aes = rt::Aes128Cbc::create(c.key);
    ASSERT_TRUE(aes) << aes.error().message();
    // The same object twice: each call must start from its own IV, not from where the last ended.
    for (int round = 0; round < 2; round++) {
      std::vector<uint8_t> out(c.plain.size());
      ASSERT_TRUE(aes->encrypt(c.iv, c.plain, out));
      EXPECT_EQ(out, c.cipher);
      std::vector<uint8_t> back(out.size());
      ASSERT_TRUE(aes->decrypt(c.iv, out, back));
      EXPECT_EQ(back, c.plain);
    }
    auto buf = c.plain;
    ASSERT_TRUE(aes->encrypt(c.iv, buf, buf));
    EXPECT_EQ(buf, c.cipher);
    ASSERT_TRUE(aes->decrypt(c.iv, buf, buf));
    EXPECT_EQ(buf, c.plain);
  }
}

TEST(Aes128Cbc, ChainingAcrossCallsWithTheLastBlockAsIV) {
  // A sender that carries the chain from one datagram to the next produces the same bytes as
  // one long encryption.
  auto c = aes_cases()[3];
  auto aes = rt::Aes128Cbc::create(c.key).value();
  std::vector<uint8_t> first(32), second(32);
  ASSERT_TRUE(aes.encrypt(c.iv, std::span(c.plain).first(32), first));
  ASSERT_TRUE(aes.encrypt(std::span(first).last(16), std::span(c.plain).last(32), second));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, c.cipher);
}

TEST(Aes128Cbc, BadLengthsAreRefusedWithReasons) {
  EXPECT_EQ(rt::Aes128Cbc::create(repeat(1, 15)).error().message(), "invalid AES key length: 15 bytes (expected 16)");
  EXPECT_EQ(rt::Aes128Cbc::create(repeat(1, 32)).error().message(), "invalid AES key length: 32 bytes (expected 16)");
  auto aes = rt::Aes128Cbc::create(repeat(1, 16)).value();
  std::vector<uint8_t> out(64, 0xEE);
  struct Case {
    size_t iv, in, out;
    std::string want;
  } cases[] = {
      {17, 16, 16, "invalid IV length: 17 bytes (expected 16)"},
      {0, 16, 16, "invalid IV length: 0 bytes (expected 16)"},
      {16, 15, 15, "aes-128-cbc: input length 15 is not a positive multiple of 16"},
      {16, 0, 0, "aes-128-cbc: input length 0 is not a positive multiple of 16"},
      {16, 32, 16, "aes-128-cbc: output length 16 differs from input length 32"},
  };
  for (auto& c : cases) {
    auto iv = repeat(2, c.iv), in = repeat(3, c.in);
    auto e = aes.encrypt(iv, in, std::span(out).first(c.out));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
    auto d = aes.decrypt(iv, in, std::span(out).first(c.out));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
  }
  // Nothing was written on refusal.
  EXPECT_EQ(out, repeat(0xEE, 64));
}

TEST(HmacSha1, KnownAnswers) {
  struct Case {
    std::vector<uint8_t> key, data;
    std::string digest;
  } cases[] = {
      {repeat(0x0b, 20), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes("Jefe"), bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {counting(0x01, 25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80), bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.digest);
    auto mac = rt::HmacSha1::create(c.key);
    ASSERT_TRUE(mac) << mac.error().message();
    // Twice, and with another message in between: every sum starts afresh under the same key.
    for (int round = 0; round < 2; round++) {
      auto d = mac->sum(c.data);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(std::vector<uint8_t>(d->begin(), d->end()), hex(c.digest));
      ASSERT_TRUE(mac->sum(bytes("something else")));
    }
  }
  // An empty key is a key like any other.
  auto empty = rt::HmacSha1::create({}).value().sum({}).value();
  EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.end()), hex("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
}

TEST(Crypto, RandomFillAndConstantTimeEqual) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_TRUE(rt::random_fill(a));
  ASSERT_TRUE(rt::random_fill(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, repeat(0, 64));
  ASSERT_TRUE(rt::random_fill({}));

  struct Case {
    std::vector<uint8_t> x, y;
    bool equal;
  } cases[] = {
      {hex("0102030405"), hex("0102030405"), true},
      {hex("0102030405"), hex("0102030406"), false},
      {hex("8102030405"), hex("0102030405"), false},
      {hex("01020304"), hex("0102030405"), false},
      {{}, {}, true},
  };
  for (auto& c : cases) EXPECT_EQ(rt::constant_time_equal(c.x, c.y), c.equal);
}
