#pragma once
// The cipher and integrity primitives of the data path: AES-128-CBC over an ESP-style
// trailer (pad bytes 0, 1, 2, ..., the pad length, the next-header byte) and HMAC-SHA1
// cut to 96 bits.
#include <array>
#include <cstdint>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/stream.hpp"

namespace dptech::sslvpn {

constexpr size_t IcvSize = 12;
constexpr uint8_t NextHeaderIPv4 = 4;  // IPv4 in IP

using Icv = std::array<uint8_t, IcvSize>;

// The first 12 bytes of HMAC-SHA1(key, data).
rt::Result<Icv> HmacSha1_96(rt::CBytes data, rt::CBytes key);

// The ciphertext length for an L-byte packet: the smallest multiple of 16 not below L + 2.
constexpr size_t CiphertextLength(size_t packet_len) { return (packet_len + 17) / 16 * 16; }

// Writes packet + pad + pad length + next header into `out`, which must be
// CiphertextLength(packet.size()) bytes long; `out` may begin where `packet` does.
void EspPad(rt::CBytes packet, uint8_t next_header, rt::Bytes out);

// The ciphertext alone (the IV is not included).
rt::Result<std::vector<uint8_t>> Aes128CbcEncrypt(rt::CBytes packet, rt::CBytes key, rt::CBytes iv, uint8_t next_header);

struct Decrypted {
  std::vector<uint8_t> Packet;
  uint8_t NextHeader = 0;
};
rt::Result<Decrypted> Aes128CbcDecrypt(rt::CBytes ciphertext, rt::CBytes key, rt::CBytes iv);

// Where the packet ends inside a decrypted plaintext (trailer checks and their messages).
rt::Result<size_t> EspPacketLength(rt::CBytes plaintext);

// `count` bytes from the system's cryptographic random source.
rt::Result<std::vector<uint8_t>> GenerateRandomBytes(size_t count);

}  // namespace dptech::sslvpn
