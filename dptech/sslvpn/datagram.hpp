#pragma once
// The three datagrams of the UDP path. A data datagram is
//   SPI (4) | sequence number (4) | IV (16) | ciphertext (C) | ICV (12)
// all numbers big-endian, the ICV over everything before it. The synchronisation datagram
// is 4 zero bytes and the session cookie; the keep-alive datagram is the byte 0x01.
//
// Every data datagram carries its own IV, so each one takes a fresh random IV: an IV
// derived from earlier ciphertext would be known to an observer before the packet is
// encrypted, which CBC cannot afford.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dptech/sslvpn/esp.hpp"
#include "dptech/sslvpn/sa.hpp"
#include "pkg/rt/crypto.hpp"
#include "pkg/rt/error.hpp"

namespace dptech::sslvpn {

constexpr size_t DatagramHeaderSize = 24;  // SPI, sequence number, IV
// The shortest datagram worth a look: a header, one ciphertext byte and the ICV.
constexpr size_t MinDataDatagram = DatagramHeaderSize + 1 + IcvSize;
// Datagrams are read into buffers of this size; anything longer arrives cut short.
constexpr size_t MaxDatagram = 4096;

constexpr std::array<uint8_t, 1> KeepAliveDatagram{0x01};
constexpr std::string_view SyncAck = "RECV";

std::vector<uint8_t> SyncDatagram(std::string_view cookie);

// Seals outbound packets under one SA. Safe for concurrent use.
class OutboundProtection {
 public:
  // Fails on a key of the wrong length.
  static rt::Result<std::unique_ptr<OutboundProtection>> Create(const SAEntry& sa);

  // The whole datagram for `packet` with sequence number `seq`, written to `out` (resized).
  // "failed to generate IV: ..." or "encryption error: ..." on failure.
  rt::Error Protect(uint32_t seq, rt::CBytes packet, std::vector<uint8_t>& out);

  uint32_t SPI() const { return spi_; }

 private:
  OutboundProtection(uint32_t spi, rt::Aes128Cbc aes, rt::HmacSha1 mac)
      : spi_(spi), aes_(std::move(aes)), mac_(std::move(mac)) {}
  rt::Error NextIV(rt::Bytes iv);

  uint32_t spi_;
  std::mutex mu_;  // the cipher and MAC states and the IV pool
  rt::Aes128Cbc aes_;
  rt::HmacSha1 mac_;
  // IVs are drawn from the random source in batches; each is used once.
  std::array<uint8_t, 4096> iv_pool_{};
  size_t iv_used_ = 4096;
};

// Checks and opens inbound datagrams under one SA. Safe for concurrent use.
class InboundProtection {
 public:
  static rt::Result<std::unique_ptr<InboundProtection>> Create(const SAEntry& sa);

  // The IP packet inside `datagram`, decrypted in place (the result points into it). A
  // datagram that is too short, names another SPI or fails its ICV is refused before any
  // decryption. Every refusal writes its log or trace line.
  rt::Result<rt::Bytes> Accept(rt::Bytes datagram);

  uint32_t SPI() const { return spi_; }

 private:
  InboundProtection(uint32_t spi, rt::Aes128Cbc aes, rt::HmacSha1 mac)
      : spi_(spi), aes_(std::move(aes)), mac_(std::move(mac)) {}

  uint32_t spi_;
  std::mutex mu_;
  rt::Aes128Cbc aes_;
  rt::HmacSha1 mac_;
};

// Errors Accept returns, by kind.
extern const rt::Error ErrDatagramTooShort;
extern const rt::Error ErrWrongSPI;
extern const rt::Error ErrBadICV;

}  // namespace dptech::sslvpn
