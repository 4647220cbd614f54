/*
 * Holds the one-shot forms of the ESP-style padding, AES-128-CBC encryption and decryption, and
 * the truncated HMAC; each creates a fresh cipher or MAC from the key it is given. EspPad and
 * EspPacketLength, the two halves of the trailer format, are also what the datagram classes call.
 */
#include "dptech/sslvpn/esp.hpp"

#include <algorithm>

#include "pkg/rt/crypto.hpp"

namespace dptech::sslvpn {

rt::Result<Icv> HmacSha1_96(rt::CBytes data, rt::CBytes key) {
  auto mac = rt::HmacSha1::create(key);
  if (!mac) return rt::fail(mac.error());
  auto sum = mac->sum(data);
  if (!sum) return rt::fail(sum.error());
  Icv icv;
  std::copy_n(sum->begin(), IcvSize, icv.begin());
  return icv;
}

void EspPad(rt::CBytes packet, uint8_t next_header, rt::Bytes out) {
  size_t len = packet.size();
  if (out.data() != packet.data()) std::copy(packet.begin(), packet.end(), out.begin());
  // The pad fills what is left after the packet and the two trailer bytes; e.g. 100 bytes in 112
  // gives pad 10, written as bytes 0 to 9.
  auto pad = static_cast<uint8_t>(out.size() - len - 2);
  for (uint8_t i = 0; i < pad; i++) out[len + i] = i;
  out[out.size() - 2] = pad;
  out[out.size() - 1] = next_header;
}

rt::Result<std::vector<uint8_t>> Aes128CbcEncrypt(rt::CBytes packet, rt::CBytes key, rt::CBytes iv, uint8_t next_header) {
  auto aes = rt::Aes128Cbc::create(key);
  if (!aes) return rt::fail(aes.error());
  std::vector<uint8_t> out(CiphertextLength(packet.size()));
  EspPad(packet, next_header, out);
  if (auto r = aes->encrypt(iv, out, out); !r) return rt::fail(r.error());
  return out;
}

rt::Result<size_t> EspPacketLength(rt::CBytes plaintext) {
  size_t n = plaintext.size();
  if (n < 2) return rt::fail(rt::Error("decrypted packet is too short to contain ESP trailer"));
  size_t pad = plaintext[n - 2];
  // The pad length must leave room for itself and the next-header byte; e.g. n = 16 with pad 15
  // fails, while pad 14 gives a 0-byte packet.
  if (pad + 2 > n) return rt::fail(rt::errorf("invalid ESP pad length {} in decrypted packet of size {}", pad, n));
  return n - pad - 2;
}

rt::Result<Decrypted> Aes128CbcDecrypt(rt::CBytes ciphertext, rt::CBytes key, rt::CBytes iv) {
  auto aes = rt::Aes128Cbc::create(key);
  if (!aes) return rt::fail(aes.error());
  // The IV length and the whole-block ciphertext length are checked before any decryption.
  if (iv.size() != rt::Aes128Cbc::BlockSize)
    return rt::fail(rt::errorf("invalid IV length: {} bytes (expected {})", iv.size(), rt::Aes128Cbc::BlockSize));
  if (ciphertext.size() % rt::Aes128Cbc::BlockSize != 0)
    return rt::fail(rt::errorf("ciphertext length is not a multiple of 16: {}", ciphertext.size()));
  std::vector<uint8_t> plain(ciphertext.size());
  // An empty ciphertext skips decryption and then fails EspPacketLength as too short.
  if (!plain.empty())
    if (auto r = aes->decrypt(iv, ciphertext, plain); !r) return rt::fail(r.error());
  auto len = EspPacketLength(plain);
  if (!len) return rt::fail(len.error());
  Decrypted d;
  // The next-header byte is read before resize cuts the trailer off.
  d.NextHeader = plain.back();
  plain.resize(*len);
  d.Packet = std::move(plain);
  return d;
}

rt::Result<std::vector<uint8_t>> GenerateRandomBytes(size_t count) {
  std::vector<uint8_t> out(count);
  if (auto r = rt::random_fill(out); !r) return rt::fail(r.error());
  return out;
}

}  // namespace dptech::sslvpn
