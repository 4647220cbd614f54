/*
 * Implements the DPTech UDP wire format: it sorts inbound datagrams into synchronisation,
 * keep-alive or data, and seals and opens ESP-style data datagrams. Sealer and Opener each build
 * an AES-128-CBC cipher and an HMAC-SHA1 from the texts of a Keys. Seal writes the SPI, the
 * sequence number and a random IV, then encrypts the padded packet and its trailer in place and
 * appends the truncated MAC. Open reverses these steps and checks the MAC over header and
 * ciphertext before it decrypts anything.
 */
#include "tools/gatesim/dptech/wire.hpp"

#include <algorithm>

namespace tools::gatesim::dptech::wire {

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Big-endian, most significant byte first: 0x01020304 appends 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Views the string's bytes without copying, so the view is valid only while `s` is.
rt::CBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::optional<std::string> ParseSync(std::span<const uint8_t> d) {
  // A data datagram never starts with four zero bytes: the gateway hands out no SPI 0.
  if (d.size() <= 4 || d[0] || d[1] || d[2] || d[3]) return std::nullopt;
  // The cookie is every byte after the four zeros; four zero bytes with nothing after them are not
  // a sync.
  return std::string(d.begin() + 4, d.end());
}

bool IsKeepAlive(std::span<const uint8_t> d) { return d.size() == 1 && d[0] == KeepAlive; }

uint32_t SpiOf(std::span<const uint8_t> d) {
  // Reads the first four bytes big-endian, the inverse of PutU32; the caller must pass at least
  // four bytes.
  return uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
}

std::string_view DropWord(Drop d) {
  switch (d) {
    case Drop::None: return "none";
    case Drop::Short: return "short";
    case Drop::Icv: return "icv";
    case Drop::Length: return "length";
    case Drop::Trailer: return "trailer";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

rt::Result<Sealer> Sealer::Create(const Keys& k) {
  // A failure from either constructor is returned as it is, and no Sealer is made.
  auto aes = rt::Aes128Cbc::create(AsBytes(k.EncKey));
  if (!aes) return rt::fail(aes.error());
  auto mac = rt::HmacSha1::create(AsBytes(k.AuthKey));
  if (!mac) return rt::fail(mac.error());
  return Sealer(k.Spi, std::move(*aes), std::move(*mac));
}

rt::Result<> Sealer::Seal(std::span<const uint8_t> packet, uint32_t seq, std::vector<uint8_t>& out) {
  // Ciphertext length is the packet plus two trailer bytes, rounded up to a 16-byte block: 100
  // bytes gives 117/16*16 = 112 and a pad of 10, and 14 bytes gives 16 and a pad of 0.
  const size_t c = (packet.size() + 17) / 16 * 16;
  const size_t pad = c - packet.size() - 2;
  out.clear();
  out.reserve(HeaderSize + c + IcvSize);
  PutU32(out, spi_);
  PutU32(out, seq);
  // Grows to 24 bytes so that the IV slot at offset 8 exists before random_fill writes into it.
  out.resize(HeaderSize);
  if (auto r = rt::random_fill(rt::Bytes(out.data() + 8, 16)); !r) return rt::fail(r.error());
  out.insert(out.end(), packet.begin(), packet.end());
  // Pad bytes count 0, 1, 2, ..., and then the pad length and next header close the last block;
  // Open checks the same pattern.
  for (size_t i = 0; i < pad; i++) out.push_back(uint8_t(i));
  out.push_back(uint8_t(pad));
  out.push_back(NextHeaderIPv4);
  rt::Bytes body(out.data() + HeaderSize, c);
  // Encrypts in place; the earlier reserve keeps out.data() stable, and body spans exactly c
  // bytes, a whole number of blocks.
  if (auto r = aes_.encrypt(rt::CBytes(out.data() + 8, 16), body, body); !r) return rt::fail(r.error());
  // The MAC covers SPI, sequence number, IV and ciphertext; only its first IcvSize bytes go on the
  // wire.
  auto icv = mac_.sum(rt::CBytes(out.data(), out.size()));
  if (!icv) return rt::fail(icv.error());
  out.insert(out.end(), icv->begin(), icv->begin() + IcvSize);
  return {};
}

rt::Result<Opener> Opener::Create(const Keys& k) {
  auto aes = rt::Aes128Cbc::create(AsBytes(k.EncKey));
  if (!aes) return rt::fail(aes.error());
  auto mac = rt::HmacSha1::create(AsBytes(k.AuthKey));
  if (!mac) return rt::fail(mac.error());
  return Opener(std::move(*aes), std::move(*mac));
}

Drop Opener::Open(std::span<const uint8_t> d, std::vector<uint8_t>& packet) {
  if (d.size() < MinDatagram) return Drop::Short;
  const size_t signed_len = d.size() - IcvSize;
  auto icv = mac_.sum(d.first(signed_len));
  // A failure to compute the MAC counts as an ICV mismatch; the compare runs in constant time over
  // the 12 trailing bytes.
  if (!icv || !rt::constant_time_equal(rt::CBytes(icv->data(), IcvSize), d.subspan(signed_len))) return Drop::Icv;
  const size_t c = signed_len - HeaderSize;
  // CBC needs whole blocks; a datagram of the minimum 37 bytes leaves c = 1 and is dropped here.
  if (c == 0 || c % 16 != 0) return Drop::Length;
  packet.resize(c);
  if (!aes_.decrypt(d.subspan(8, 16), d.subspan(HeaderSize, c), rt::Bytes(packet))) return Drop::Length;
  // The second-last plaintext byte is the pad length; pad + 2 > c would put the pad's start before
  // the plaintext.
  const size_t pad = packet[c - 2];
  if (packet[c - 1] != NextHeaderIPv4 || pad + 2 > c) return Drop::Trailer;
  const size_t len = c - pad - 2;
  for (size_t i = 0; i < pad; i++)
    if (packet[len + i] != uint8_t(i)) return Drop::Trailer;
  // Cuts off the pad and trailer: c = 112 with pad 10 leaves the 100-byte packet.
  packet.resize(len);
  return Drop::None;
}

}  // namespace tools::gatesim::dptech::wire
