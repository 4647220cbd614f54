/*
 * Checks the AES-128-CBC, HMAC-SHA1, random fill and constant-time comparison helpers against
 * fixed expected bytes and against bad lengths. Small helpers build byte vectors from hex text,
 * plain strings, a repeated byte or a counting run, and every result is compared byte for byte.
 * The AES tests also require the same output from one object called repeatedly, when input and
 * output share a buffer, and when one chain is split over two calls. The refusal test checks the
 * exact error text and that nothing reached the output buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/rt/crypto.hpp"

namespace {

// Takes two hex digits at a time; a trailing odd digit is dropped, so "abc" yields the single byte
// 0xab, and a non-hex pair makes std::stoi throw.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> Repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
// The cast wraps past 0xff; from 0xa0 with n 64 this gives 0xa0 through 0xdf.
std::vector<uint8_t> Counting(uint8_t from, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

// Plain and Cipher always have the same length, a whole number of 16-byte blocks.
struct AesCase {
  const char* Name;
  std::vector<uint8_t> Key, Iv, Plain, Cipher;
};

// The published AES-128-CBC test vectors for IPsec ESP.
std::vector<AesCase> AesCases() {
  return {
      {"one block", Hex("06a9214036b8a15b512e03d534120006"), Hex("3dafba429d9eb430b422da802c9fac41"),
       Bytes("Single block msg"), Hex("e353779c1079aeb82708942dbe77181a")},
      {"two blocks", Hex("c286696d887c9aa0611bbb3e2025a45a"), Hex("562e17996d093d28ddb3ba695a2e6f58"), Counting(0x00, 32),
       Hex("d296cd94c2cccf8a3a863028b5e1dc0a7586602d253cfff91b8266bea6d61ab1")},
      {"three blocks", Hex("6c3ea0477630ce21a2ce334aa746c2cd"), Hex("c782dc4c098c66cbd9cd27d825682c81"),
       Bytes("This is a 48-byte message (exactly 3 AES blocks)"),
       Hex("d0a02b3836451753d493665d33f0e8862dea54cdb293abc7506939276772f8d5021c19216bad525c8579695d83ba2684")},
      {"four blocks", Hex("56e47a38c5598974bc46903dba290349"), Hex("8ce82eefbea0da3c44699ed7db51b7d9"), Counting(0xa0, 64),
       Hex("c30e32ffedc0774e6aff6af0869f71aa0f3af07a9a31a9c684db207eb0ef8e4e35907aa632c3ffdf868bb7b29d3d46ad83ce9f9a"
           "102ee99d49a53e87f4c3da55")},
  };
}

}  // namespace

TEST(Aes128Cbc, KnownAnswersBothWaysAndInPlace) {
  for (auto& c : AesCases()) {
    SCOPED_TRACE(c.Name);
    auto aes = rt::Aes128Cbc::create(c.Key);
    ASSERT_TRUE(aes) << aes.error().message();
    // The same object twice: each call must start from its own IV, not from where the last ended.
    for (int round = 0; round < 2; round++) {
      std::vector<uint8_t> out(c.Plain.size());
      ASSERT_TRUE(aes->encrypt(c.Iv, c.Plain, out));
      EXPECT_EQ(out, c.Cipher);
      std::vector<uint8_t> back(out.size());
      ASSERT_TRUE(aes->decrypt(c.Iv, out, back));
      EXPECT_EQ(back, c.Plain);
    }
    // Input and output are the same buffer here, so the cipher must read each block before it
    // overwrites it.
    auto buf = c.Plain;
    ASSERT_TRUE(aes->encrypt(c.Iv, buf, buf));
    EXPECT_EQ(buf, c.Cipher);
    ASSERT_TRUE(aes->decrypt(c.Iv, buf, buf));
    EXPECT_EQ(buf, c.Plain);
  }
}

TEST(Aes128Cbc, ChainingAcrossCallsWithTheLastBlockAsIV) {
  // A sender that carries the chain from one datagram to the next produces the same bytes as
  // one long encryption.
  auto c = AesCases()[3];
  auto aes = rt::Aes128Cbc::create(c.Key).value();
  std::vector<uint8_t> first(32), second(32);
  ASSERT_TRUE(aes.encrypt(c.Iv, std::span(c.Plain).first(32), first));
  // The IV of the second call is the last ciphertext block of the first, which continues the CBC
  // chain, so the two 32-byte halves joined must equal the one-shot 64-byte ciphertext.
  ASSERT_TRUE(aes.encrypt(std::span(first).last(16), std::span(c.Plain).last(32), second));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, c.Cipher);
}

TEST(Aes128Cbc, BadLengthsAreRefusedWithReasons) {
  EXPECT_EQ(rt::Aes128Cbc::create(Repeat(1, 15)).error().message(), "invalid AES key length: 15 bytes (expected 16)");
  EXPECT_EQ(rt::Aes128Cbc::create(Repeat(1, 32)).error().message(), "invalid AES key length: 32 bytes (expected 16)");
  auto aes = rt::Aes128Cbc::create(Repeat(1, 16)).value();
  // Prefilled with 0xEE so that any byte written on a refused call shows up in the final check.
  std::vector<uint8_t> out(64, 0xEE);
  struct Case {
    size_t Iv, In, Out;
    std::string Want;
  } cases[] = {
      {17, 16, 16, "invalid IV length: 17 bytes (expected 16)"},
      {0, 16, 16, "invalid IV length: 0 bytes (expected 16)"},
      {16, 15, 15, "aes-128-cbc: input length 15 is not a positive multiple of 16"},
      {16, 0, 0, "aes-128-cbc: input length 0 is not a positive multiple of 16"},
      {16, 32, 16, "aes-128-cbc: output length 16 differs from input length 32"},
  };
  // Encrypt and decrypt get the same arguments and must refuse them with the same message.
  for (auto& c : cases) {
    auto iv = Repeat(2, c.Iv), in = Repeat(3, c.In);
    // The output is a prefix of the shared buffer, so the 32-in, 16-out case is only wrong through
    // the length mismatch.
    auto e = aes.encrypt(iv, in, std::span(out).first(c.Out));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.Want);
    auto d = aes.decrypt(iv, in, std::span(out).first(c.Out));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.Want);
  }
  // Nothing was written on refusal.
  EXPECT_EQ(out, Repeat(0xEE, 64));
}

TEST(HmacSha1, KnownAnswers) {
  struct Case {
    std::vector<uint8_t> Key, Data;
    std::string Digest;
  } cases[] = {
      {Repeat(0x0b, 20), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {Counting(0x01, 25), Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Repeat(0x0c, 20), Bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Repeat(0xaa, 80), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Repeat(0xaa, 80), Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Digest);
    auto mac = rt::HmacSha1::create(c.Key);
    ASSERT_TRUE(mac) << mac.error().message();
    // Twice, and with another message in between: every sum starts afresh under the same key.
    for (int round = 0; round < 2; round++) {
      auto d = mac->sum(c.Data);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(std::vector<uint8_t>(d->begin(), d->end()), Hex(c.Digest));
      ASSERT_TRUE(mac->sum(Bytes("something else")));
    }
  }
  // An empty key is a key like any other.
  auto empty = rt::HmacSha1::create({}).value().sum({}).value();
  EXPECT_EQ(std::vector<uint8_t>(empty.begin(), empty.end()), Hex("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
}

TEST(Crypto, RandomFillAndConstantTimeEqual) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_TRUE(rt::random_fill(a));
  ASSERT_TRUE(rt::random_fill(b));
  // Two 64-byte fills matching by chance is negligibly likely, so equality would mean the fill
  // produced no fresh bytes.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Repeat(0, 64));
  // Filling an empty span must succeed rather than fail.
  ASSERT_TRUE(rt::random_fill({}));

  struct Case {
    std::vector<uint8_t> X, Y;
    bool Equal;
  } cases[] = {
      {Hex("0102030405"), Hex("0102030405"), true},
      {Hex("0102030405"), Hex("0102030406"), false},
      {Hex("8102030405"), Hex("0102030405"), false},
      {Hex("01020304"), Hex("0102030405"), false},
      {{}, {}, true},
  };
  // The cases cover a difference in the last byte, in the first byte's high bit, in length only,
  // and two empty inputs, which count as equal.
  for (auto& c : cases) EXPECT_EQ(rt::constant_time_equal(c.X, c.Y), c.Equal);
}
