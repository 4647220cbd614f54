/*
 * Tests the datagram protection layer, using HMAC-SHA1-96 vectors and CBC-AES128 vectors read
 * through the ESP trailer. The datagram is a 24-byte header (SPI, sequence number, IV), then a
 * ciphertext of packet, pad, pad length and next header, then a 12-byte ICV.
 * OutboundProtection::Protect builds this layout, and InboundProtection::Accept checks the SPI,
 * then the ICV, then decrypts. GatewayDatagram builds datagrams by hand so the tests can feed
 * Accept lengths and pads that Protect never makes. LogTap and TraceOn capture the log lines each
 * refusal must produce.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dptech/sslvpn/datagram.hpp"
#include "dptech/sslvpn/esp.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/crypto.hpp"
#include "pkg/rt/udp.hpp"

namespace sslvpn = dptech::sslvpn;

namespace {

// Parses two hex digits at a time; an odd trailing digit is ignored.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string ToHex(rt::CBytes b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A deterministic byte pattern that wraps mod 256, so a round trip can be compared byte for byte.
std::vector<uint8_t> Packet(size_t len) {
  std::vector<uint8_t> p(len);
  for (size_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(0xa0 + i * 7);
  return p;
}

// The AES key must be exactly 16 bytes; the HMAC key may be any length.
sslvpn::SAEntry SA(uint32_t spi) {
  sslvpn::SAEntry sa;
  sa.SPI = spi;
  sa.AESKey = Bytes("0123456789abcdef");
  sa.HMACKey = Bytes("an hmac key of some length");
  return sa;
}

// What the gateway would send: the header, `body` encrypted as it stands (no trailer added)
// unless its length is not a whole number of blocks, and a correct ICV.
std::vector<uint8_t> GatewayDatagram(const sslvpn::SAEntry& sa, std::vector<uint8_t> body) {
  // Bytes 0 to 3 hold the SPI in big-endian order, bytes 4 to 7 (the sequence number) stay zero,
  // and bytes 8 to 23 are a fixed IV.
  std::vector<uint8_t> d(sslvpn::DatagramHeaderSize);
  d[0] = static_cast<uint8_t>(sa.SPI >> 24);
  d[1] = static_cast<uint8_t>(sa.SPI >> 16);
  d[2] = static_cast<uint8_t>(sa.SPI >> 8);
  d[3] = static_cast<uint8_t>(sa.SPI);
  for (size_t i = 8; i < 24; i++) d[i] = static_cast<uint8_t>(i);
  // Only a non-empty, block-aligned body can be CBC-encrypted; other lengths are sent raw so that
  // Accept's ciphertext length check is what fails.
  if (!body.empty() && body.size() % 16 == 0) {
    auto aes = rt::Aes128Cbc::create(sa.AESKey);
    EXPECT_TRUE(aes.has_value());
    EXPECT_TRUE(aes->encrypt(rt::CBytes(d.data() + 8, 16), body, body).has_value());
  }
  d.insert(d.end(), body.begin(), body.end());
  // The ICV covers the header and the body, matching what Accept verifies.
  auto icv = sslvpn::HmacSha1_96(d, sa.HMACKey);
  EXPECT_TRUE(icv.has_value());
  d.insert(d.end(), icv->begin(), icv->end());
  return d;
}

// Records the stack's log lines while alive.
struct LogTap {
  // Drains the backlog at construction, so Lines() returns only lines logged after the tap was
  // made, with their stamps removed.
  LogTap() : Sub(sslvpn::SubscribeLogs()) { Lines(); }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    while (auto l = Sub->Lines().try_recv()) out.push_back(l->substr(l->find("] ") + 2));
    return out;
  }
  std::unique_ptr<sslvpn::LogSubscription> Sub;
};

// Turns on UDP tracing for the scope, so the "[D] Inbound UDP" drop lines are emitted; resets the
// mask to 0 on exit.
struct TraceOn {
  TraceOn() { sslvpn::SetVerboseCategories(sslvpn::TraceUDP); }
  ~TraceOn() { sslvpn::SetVerboseCategories(0); }
};

}  // namespace

// RFC 2202 test cases, cut to 96 bits.
TEST(HmacSha1_96, Rfc2202Vectors) {
  struct Case {
    std::vector<uint8_t> Key, Data;
    std::string Digest;
  };
  std::vector<uint8_t> key25;
  for (uint8_t i = 1; i <= 25; i++) key25.push_back(i);
  Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key25, std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (auto& c : cases) {
    auto icv = sslvpn::HmacSha1_96(c.Data, c.Key);
    ASSERT_TRUE(icv.has_value());
    // 24 hex digits are 12 bytes, which is 96 bits: the leading part of the full SHA-1 digest.
    EXPECT_EQ(ToHex(*icv), c.Digest.substr(0, 24));
  }
}

// NIST SP 800-38A F.2.1/F.2.2 (CBC-AES128). Read through the trailer, the vector's last
// block says: pad length 0x37, next header 0x10, so the packet is its first 7 bytes.
TEST(EspCipher, Sp800_38aVectors) {
  auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  auto plain = Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  auto cipher = Hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

  // The last plaintext byte pair is 0x37 (pad length 55) and 0x10 (next header). 64 - 2 - 55 = 7,
  // so only the first 7 bytes are the packet.
  auto d = sslvpn::Aes128CbcDecrypt(cipher, key, iv);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Packet, std::vector<uint8_t>(plain.begin(), plain.begin() + 7));
  EXPECT_EQ(d->NextHeader, 0x10);

  // The first 62 bytes as a packet pad to the vector's first three blocks unchanged, so
  // those three ciphertext blocks must be the vector's.
  auto e = sslvpn::Aes128CbcEncrypt(rt::CBytes(plain.data(), 62), key, iv, 4);
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->size(), 64u);
  EXPECT_EQ(ToHex(rt::CBytes(e->data(), 48)), ToHex(rt::CBytes(cipher.data(), 48)));
}

TEST(EspCipher, TrailerLayoutAndLengths) {
  struct Case {
    size_t Len, C, Pad;
  };
  // C is the smallest multiple of 16 that is at least Len + 2. For example, 20 + 2 = 22 rounds up
  // to 32, giving a pad of 10; 31 + 2 = 33 rounds up to 48, giving a pad of 15; 1400 + 2 = 1402
  // rounds up to 1408, giving a pad of 6.
  Case cases[] = {{0, 16, 14}, {14, 16, 0}, {20, 32, 10}, {30, 32, 0}, {31, 48, 15}, {1400, 1408, 6}};
  auto key = Bytes("0123456789abcdef");
  auto iv = Bytes("fedcba9876543210");
  for (auto& c : cases) {
    auto e = sslvpn::Aes128CbcEncrypt(Packet(c.Len), key, iv, sslvpn::NextHeaderIPv4);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->size(), c.C) << c.Len;
    auto aes = rt::Aes128Cbc::create(key);
    std::vector<uint8_t> raw(e->size());
    // Decrypts with the raw cipher, not the trailer parser, so the pad bytes themselves can be
    // inspected.
    ASSERT_TRUE(aes->decrypt(iv, *e, raw).has_value());
    auto want = Packet(c.Len);
    for (size_t i = 0; i < c.Pad; i++) want.push_back(static_cast<uint8_t>(i));
    want.push_back(static_cast<uint8_t>(c.Pad));
    want.push_back(4);
    // The layout is: packet, pad bytes 0, 1, ..., pad-1, then the pad length, then next header 4
    // for IPv4.
    EXPECT_EQ(raw, want) << c.Len;
  }
}

TEST(EspCipher, RefusesBadArguments) {
  auto key = Bytes("0123456789abcdef");
  auto iv = Bytes("fedcba9876543210");
  struct Case {
    const char* Name;
    rt::Error Err;
    std::string Want;
  };
  // Maps a success to an empty error, so every case compares a single message string.
  auto enc_err = [](auto r) { return r ? rt::Error() : r.error(); };
  std::vector<uint8_t> pad_too_long(16, 0);
  pad_too_long[14] = 15;  // 15 pad bytes + 2 do not fit in 16
  auto aes = rt::Aes128Cbc::create(key);
  // Encrypts the crafted block in place, so the decryption under test sees pad length 15 at byte
  // 14.
  ASSERT_TRUE(aes->encrypt(iv, pad_too_long, pad_too_long).has_value());
  // An empty ciphertext passes the multiple-of-16 check because 0 is a multiple of 16, and is
  // refused at the trailer check instead.
  Case cases[] = {
      {"short key", enc_err(sslvpn::Aes128CbcEncrypt(Packet(5), Bytes("short"), iv, 4)),
       "invalid AES key length: 5 bytes (expected 16)"},
      {"long IV", enc_err(sslvpn::Aes128CbcEncrypt(Packet(5), key, Bytes("0123456789abcdefX"), 4)),
       "invalid IV length: 17 bytes (expected 16)"},
      {"decrypt short key", enc_err(sslvpn::Aes128CbcDecrypt(Packet(16), Bytes("k"), iv)),
       "invalid AES key length: 1 bytes (expected 16)"},
      {"decrypt short IV", enc_err(sslvpn::Aes128CbcDecrypt(Packet(16), key, Bytes("iv"))),
       "invalid IV length: 2 bytes (expected 16)"},
      {"ragged ciphertext", enc_err(sslvpn::Aes128CbcDecrypt(Packet(17), key, iv)),
       "ciphertext length is not a multiple of 16: 17"},
      {"empty ciphertext", enc_err(sslvpn::Aes128CbcDecrypt({}, key, iv)),
       "decrypted packet is too short to contain ESP trailer"},
      {"pad longer than the block", enc_err(sslvpn::Aes128CbcDecrypt(pad_too_long, key, iv)),
       "invalid ESP pad length 15 in decrypted packet of size 16"},
  };
  for (auto& c : cases) EXPECT_EQ(c.Err.message(), c.Want) << c.Name;
}

// Every pad length, and the largest packet a receive buffer holds whole.
TEST(Datagram, RoundTripAtEveryPadLength) {
  auto out_sa = SA(0x11223344);
  auto out = sslvpn::OutboundProtection::Create(out_sa);
  // Both directions use the same SA, so the inbound SPI and keys match what the outbound side
  // writes.
  auto in = sslvpn::InboundProtection::Create(out_sa);
  ASSERT_TRUE(out && in);
  std::vector<size_t> lens;
  for (size_t l = 0; l <= 48; l++) lens.push_back(l);
  lens.push_back(1400);
  lens.push_back(4046);  // C = 4048: header, ciphertext and ICV fill 4084 of the 4096 bytes
  std::vector<uint8_t> d;
  for (auto len : lens) {
    auto p = Packet(len);
    // Sequence numbers start at 0xfffffff0 + len, so they wrap past 0xffffffff from len 16 onward;
    // for len 20 the header holds 0x00000004.
    ASSERT_FALSE((*out)->Protect(static_cast<uint32_t>(len) + 0xfffffff0u, p, d)) << len;
    size_t c = sslvpn::CiphertextLength(len);
    // 36 = 24 header bytes + 12 ICV bytes.
    ASSERT_EQ(d.size(), c + 36) << len;
    ASSERT_LE(d.size(), sslvpn::MaxDatagram);
    EXPECT_EQ(ToHex(rt::CBytes(d.data(), 8)), fmt::format("11223344{:08x}", static_cast<uint32_t>(len) + 0xfffffff0u));
    auto got = (*in)->Accept(d);
    ASSERT_TRUE(got.has_value()) << len << ": " << got.error().message();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), p) << len;
  }
}

// Each datagram draws its own IV; none is derived from the ciphertext before it.
TEST(Datagram, FreshRandomIvPerDatagram) {
  auto out = sslvpn::OutboundProtection::Create(SA(1));
  ASSERT_TRUE(out);
  std::set<std::string> ivs;
  std::string prev_last_block;
  std::vector<uint8_t> d;
  // More datagrams than one batch of pooled IVs holds.
  for (int i = 0; i < 600; i++) {
    ASSERT_FALSE((*out)->Protect(static_cast<uint32_t>(i), Packet(40), d));
    auto iv = ToHex(rt::CBytes(d.data() + 8, 16));
    // Comparing with the previous datagram's last ciphertext block catches an IV chained from the
    // prior output.
    EXPECT_NE(iv, prev_last_block) << i;
    EXPECT_NE(iv, std::string(32, '0')) << i;
    EXPECT_TRUE(ivs.insert(iv).second) << "IV repeated at datagram " << i;
    // The last ciphertext block is the 16 bytes just before the ICV.
    prev_last_block = ToHex(rt::CBytes(d.data() + d.size() - sslvpn::IcvSize - 16, 16));
  }
}

// The ICV covers SPI, sequence number, IV and ciphertext; a change anywhere past the SPI
// (the ICV itself included) is refused by the ICV check, before any decryption.
TEST(Datagram, FlippedBitIsRefusedBeforeDecryption) {
  auto sa = SA(0xcafe0001);
  auto out = sslvpn::OutboundProtection::Create(sa);
  auto in = sslvpn::InboundProtection::Create(sa);
  ASSERT_TRUE(out && in);
  std::vector<uint8_t> good;
  ASSERT_FALSE((*out)->Protect(9, Packet(20), good));
  // 20 + 2 rounds up to a 32-byte ciphertext, plus 36 bytes, gives 68.
  ASSERT_EQ(good.size(), 68u);
  LogTap tap;
  // Flips each of the 544 bits in turn, one fresh copy of the good datagram per bit.
  for (size_t bit = 0; bit < good.size() * 8; bit++) {
    auto d = good;
    d[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto before = d;
    auto r = (*in)->Accept(d);
    ASSERT_FALSE(r.has_value()) << "bit " << bit;
    // Bits 0 to 31 lie in the SPI, which is checked before the ICV; every later bit, ICV included,
    // fails the ICV check.
    if (bit < 32) {
      EXPECT_TRUE(rt::is(r.error(), sslvpn::ErrWrongSPI)) << bit;
    } else {
      EXPECT_TRUE(rt::is(r.error(), sslvpn::ErrBadICV)) << bit;
    }
    // Refused datagrams are not decrypted in place.
    EXPECT_EQ(d, before) << bit;
    auto lines = tap.Lines();
    bool hmac_line = std::find(lines.begin(), lines.end(), "[!] HMAC verification failed, dropping packet\n") != lines.end();
    // A wrong SPI logs no HMAC line, because the ICV is never reached.
    EXPECT_EQ(hmac_line, bit >= 32) << bit;
    for (auto& l : lines) EXPECT_FALSE(l.starts_with("[!] Decryption error")) << l;
  }

  // A ragged ciphertext under a forged ICV is an ICV failure: the length is never looked at.
  auto ragged = GatewayDatagram(sa, Packet(21));
  // Flipping the last ICV bit forges the ICV while the ciphertext stays 21 bytes, a length that is
  // not a multiple of 16.
  ragged.back() ^= 1;
  auto r = (*in)->Accept(ragged);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), sslvpn::ErrBadICV));
}

// Refused datagrams with their log lines (traces with the udp category on).
TEST(Datagram, BadDatagramsAreDroppedWithTheirLines) {
  auto sa = SA(0x0a0b0c0d);
  auto in = sslvpn::InboundProtection::Create(sa);
  ASSERT_TRUE(in);
  // Byte 14 of the plaintext is the pad length; 200 cannot fit in a 16-byte decrypted block.
  std::vector<uint8_t> bad_pad(16, 0);
  bad_pad[14] = 200;
  // A datagram validly built for a neighbouring SPI, so only the SPI check refuses it.
  auto other_spi = GatewayDatagram(SA(0x0a0b0c0e), Packet(32));
  struct Case {
    const char* Name;
    std::vector<uint8_t> Datagram;
    std::string Line;
  };
  Case cases[] = {
      {"empty", {}, "[D] Inbound UDP: packet too short (0 bytes), dropping\n"},
      {"header and ICV only", std::vector<uint8_t>(36, 0), "[D] Inbound UDP: packet too short (36 bytes), dropping\n"},
      {"other SPI", other_spi,
       "[D] Inbound UDP: received SPI 0x0a0b0c0e, expected Inbound SPI 0x0a0b0c0d, dropping\n"},
      {"one ciphertext byte", GatewayDatagram(sa, Packet(1)),
       "[!] Decryption error: ciphertext length is not a multiple of 16: 1\n"},
      {"15 ciphertext bytes", GatewayDatagram(sa, Packet(15)),
       "[!] Decryption error: ciphertext length is not a multiple of 16: 15\n"},
      {"pad length past the start", GatewayDatagram(sa, bad_pad),
       "[!] Decryption error: invalid ESP pad length 200 in decrypted packet of size 16\n"},
      {"forged ICV", [&] {
         auto d = GatewayDatagram(sa, Packet(32));
         // Byte 30 falls in the ciphertext (bytes 24 to 55 here), so the refusal comes from the
         // ICV check.
         d[30] ^= 0x80;
         return d;
       }(),
       "[!] HMAC verification failed, dropping packet\n"},
  };
  // Without UDP tracing, the "[D] Inbound UDP" lines expected for the short and wrong-SPI cases
  // would not be logged.
  TraceOn trace;
  for (auto& c : cases) {
    // A fresh tap per case, so each case's expected line is looked for only among its own output.
    LogTap tap;
    auto d = c.Datagram;
    auto r = (*in)->Accept(d);
    EXPECT_FALSE(r.has_value()) << c.Name;
    auto lines = tap.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.Line), lines.end()) << c.Name << ":\n" << fmt::format("{}", fmt::join(lines, ""));
  }
}

// A datagram longer than the receive buffer arrives cut and fails its ICV.
TEST(Datagram, OversizedDatagramIsCutAndDropped) {
  auto sa = SA(77);
  auto out = sslvpn::OutboundProtection::Create(sa);
  auto in = sslvpn::InboundProtection::Create(sa);
  auto rx = rt::UdpSocket::bind("127.0.0.1:0");
  auto tx = rt::UdpSocket::bind("127.0.0.1:0");
  ASSERT_TRUE(out && in && rx && tx);
  auto to = rt::UdpAddress::resolve(fmt::format("127.0.0.1:{}", (*rx)->local_port()));
  ASSERT_TRUE(to);
  std::vector<uint8_t> d;
  // 5000 + 2 rounds up to a 5008-byte ciphertext, so the datagram is 5044 bytes, more than
  // MaxDatagram.
  ASSERT_FALSE((*out)->Protect(1, Packet(5000), d));
  ASSERT_TRUE((*tx)->write_to(d, *to).has_value());
  std::vector<uint8_t> buf(sslvpn::MaxDatagram);
  (*rx)->set_read_deadline(rt::Clock::now() + std::chrono::seconds(5));
  auto n = (*rx)->read(buf);
  ASSERT_TRUE(n.has_value());
  // The read fills the buffer exactly, so the tail of the datagram, including its ICV, is lost.
  ASSERT_EQ(*n, sslvpn::MaxDatagram);
  LogTap tap;
  // Accept takes the last 12 bytes of the cut datagram as the ICV, so the check must fail.
  auto r = (*in)->Accept(rt::Bytes(buf.data(), *n));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), sslvpn::ErrBadICV));
  auto lines = tap.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[!] HMAC verification failed, dropping packet\n"), lines.end());
}

TEST(Datagram, KeysOfTheWrongLengthAreRefused) {
  auto sa = SA(1);
  // 15 bytes, one short of AES-128.
  sa.AESKey = Bytes("0123456789abcde");
  auto out = sslvpn::OutboundProtection::Create(sa);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "invalid AES key length: 15 bytes (expected 16)");
  // The inbound side refuses the same key length as the outbound side.
  EXPECT_FALSE(sslvpn::InboundProtection::Create(sa));
}

TEST(Datagram, SyncAndKeepAliveFormats) {
  // A sync datagram is four zero bytes followed by the text; the keep-alive datagram is the single
  // byte 1.
  EXPECT_EQ(sslvpn::SyncDatagram("abc"), (std::vector<uint8_t>{0, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(sslvpn::SyncDatagram(""), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(sslvpn::KeepAliveDatagram.begin(), sslvpn::KeepAliveDatagram.end()), std::vector<uint8_t>{1});
}
