/*
 * Builds and opens the UDP data datagrams. OutboundProtection pads, encrypts and MACs a packet
 * under one SA; InboundProtection checks length, SPI and ICV and only then decrypts in place. Both
 * build their AES-128-CBC and HMAC-SHA1 states once from the SA's keys through Key, and both hold
 * a mutex around those states because one object serves many packets. Outbound IVs come from a
 * 4096-byte pool that is refilled from the random source when it runs short.
 */
#include "dptech/sslvpn/datagram.hpp"

#include "dptech/sslvpn/log.hpp"

namespace dptech::sslvpn {

const rt::Error ErrDatagramTooShort("packet too short");
const rt::Error ErrWrongSPI("unknown SPI");
const rt::Error ErrBadICV("HMAC verification failed");

namespace {

// Big-endian: 0x12345678 is written as 12 34 56 78.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Keyed {
  rt::Aes128Cbc Aes;
  rt::HmacSha1 Mac;
};

// A key of the wrong length fails here; the AES key is checked before the HMAC key.
rt::Result<Keyed> Key(const SAEntry& sa) {
  auto aes = rt::Aes128Cbc::create(sa.AESKey);
  if (!aes) return rt::fail(aes.error());
  auto mac = rt::HmacSha1::create(sa.HMACKey);
  if (!mac) return rt::fail(mac.error());
  return Keyed{std::move(*aes), std::move(*mac)};
}

}  // namespace

std::vector<uint8_t> SyncDatagram(std::string_view cookie) {
  // Four zero bytes, then the cookie bytes; e.g. cookie "ab" gives 00 00 00 00 61 62.
  std::vector<uint8_t> d(4 + cookie.size(), 0);
  std::copy(cookie.begin(), cookie.end(), d.begin() + 4);
  return d;
}

rt::Result<std::unique_ptr<OutboundProtection>> OutboundProtection::Create(const SAEntry& sa) {
  auto k = Key(sa);
  if (!k) return rt::fail(k.error());
  return std::unique_ptr<OutboundProtection>(new OutboundProtection(sa.SPI, std::move(k->Aes), std::move(k->Mac)));
}

rt::Error OutboundProtection::NextIV(rt::Bytes iv) {
  // Refills when the next IV would run past the pool. With 16-byte IVs one pool serves 256
  // packets, and iv_used_ starts at 4096, so the first call refills.
  if (iv_used_ + iv.size() > iv_pool_.size()) {
    // A failed refill returns before iv_used_ is reset, so the next call tries again.
    if (auto r = rt::random_fill(iv_pool_); !r) return r.error();
    iv_used_ = 0;
  }
  std::copy_n(iv_pool_.begin() + static_cast<std::ptrdiff_t>(iv_used_), iv.size(), iv.begin());
  // A drawn IV does not stay in memory longer than it must.
  std::fill_n(iv_pool_.begin() + static_cast<std::ptrdiff_t>(iv_used_), iv.size(), 0);
  iv_used_ += iv.size();
  return {};
}

rt::Error OutboundProtection::Protect(uint32_t seq, rt::CBytes packet, std::vector<uint8_t>& out) {
  // E.g. a 100-byte packet needs 102 bytes, rounded up to 112, so out becomes 24 + 112 + 12 = 148
  // bytes.
  size_t c = CiphertextLength(packet.size());
  out.resize(DatagramHeaderSize + c + IcvSize);
  PutU32(out.data(), spi_);
  PutU32(out.data() + 4, seq);
  // The IV is drawn straight into its slot in the header, bytes 8 to 23.
  rt::Bytes iv(out.data() + 8, rt::Aes128Cbc::BlockSize);
  rt::Bytes body(out.data() + DatagramHeaderSize, c);
  // Padding happens before the lock because it touches only out.
  EspPad(packet, NextHeaderIPv4, body);

  // The IV pool, cipher and MAC are shared by every caller, so drawing, encrypting and MACing
  // happen under one lock.
  std::lock_guard lk(mu_);
  if (auto err = NextIV(iv)) return rt::wrap(err, "failed to generate IV");
  if (auto r = aes_.encrypt(iv, body, body); !r) return rt::wrap(r.error(), "encryption error");
  // The ICV covers SPI, sequence number, IV and ciphertext, and only its first 12 bytes are
  // stored.
  auto sum = mac_.sum(rt::CBytes(out.data(), DatagramHeaderSize + c));
  if (!sum) return rt::wrap(sum.error(), "encryption error");
  std::copy_n(sum->begin(), IcvSize, out.begin() + static_cast<std::ptrdiff_t>(DatagramHeaderSize + c));
  return {};
}

rt::Result<std::unique_ptr<InboundProtection>> InboundProtection::Create(const SAEntry& sa) {
  auto k = Key(sa);
  if (!k) return rt::fail(k.error());
  return std::unique_ptr<InboundProtection>(new InboundProtection(sa.SPI, std::move(k->Aes), std::move(k->Mac)));
}

rt::Result<rt::Bytes> InboundProtection::Accept(rt::Bytes datagram) {
  size_t n = datagram.size();
  // MinDataDatagram is 24 + 1 + 12 = 37, which also keeps n - IcvSize and the body length below
  // from going negative.
  if (n < MinDataDatagram) {
    Tracef(TraceUDP, "[D] Inbound UDP: packet too short ({} bytes), dropping\n", n);
    return rt::fail(ErrDatagramTooShort);
  }
  uint32_t spi = GetU32(datagram.data());
  if (spi != spi_) {
    Tracef(TraceUDP, "[D] Inbound UDP: received SPI 0x{:08x}, expected Inbound SPI 0x{:08x}, dropping\n", spi, spi_);
    return rt::fail(ErrWrongSPI);
  }
  Tracef(TraceUDP, "[D] Inbound UDP: received packet {} bytes with matching Inbound SPI 0x{:08x}\n", n, spi_);

  std::lock_guard lk(mu_);
  // Nothing is decrypted before the ICV holds: a forged datagram never reaches the cipher.
  auto sum = mac_.sum(datagram.first(n - IcvSize));
  if (!sum || !rt::constant_time_equal(rt::CBytes(sum->data(), IcvSize), datagram.last(IcvSize))) {
    LogPrintf("[!] HMAC verification failed, dropping packet\n");
    // A mismatch returns ErrBadICV itself; a MAC computation failure is wrapped under the same
    // message.
    return rt::fail(sum ? ErrBadICV : rt::wrap(sum.error(), "{}", ErrBadICV.message()));
  }
  Tracef(TraceUDP, "[D] Inbound UDP: HMAC verification passed\n");

  auto iv = datagram.subspan(8, rt::Aes128Cbc::BlockSize);
  auto body = datagram.subspan(DatagramHeaderSize, n - DatagramHeaderSize - IcvSize);
  rt::Error err;
  // A body that is not a whole number of blocks is refused before decrypting; at the 37-byte
  // minimum the body is 1 byte. Decryption and trailer errors share one log line.
  if (body.size() % rt::Aes128Cbc::BlockSize != 0)
    err = rt::errorf("ciphertext length is not a multiple of 16: {}", body.size());
  else if (auto r = aes_.decrypt(iv, body, body); !r)
    err = r.error();
  rt::Result<size_t> len = err ? rt::Result<size_t>(rt::fail(err)) : EspPacketLength(body);
  if (!len) {
    LogPrintf("[!] Decryption error: {}\n", len.error());
    return rt::fail(len.error());
  }
  // The result is a view into datagram and is valid only while its buffer is.
  return body.first(*len);
}

}  // namespace dptech::sslvpn
