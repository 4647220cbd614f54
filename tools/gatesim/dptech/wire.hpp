#pragma once
// The DPTech UDP path as the gateway sees it: the synchronisation datagram (four zero bytes
// and the session cookie) answered with "RECV", the one-byte keep-alive, and data datagrams
// protected in the manner of ESP (SPI, sequence number, IV, AES-128-CBC ciphertext of the
// packet with its trailer, HMAC-SHA1-96). Written here from the wire format, not borrowed
// from the client, so that a client that misreads it meets a gateway that reads it right.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/crypto.hpp"
#include "pkg/rt/error.hpp"

namespace tools::gatesim::dptech::wire {

inline constexpr uint16_t SyncPort = 1701;
inline constexpr std::string_view SyncAck = "RECV";
inline constexpr uint8_t KeepAlive = 0x01;
inline constexpr uint8_t NextHeaderIPv4 = 4;
inline constexpr size_t HeaderSize = 24;  // SPI, sequence number, IV
inline constexpr size_t IcvSize = 12;
// Anything shorter cannot hold a header, one block and the ICV, and is not looked at further.
inline constexpr size_t MinDatagram = 37;
// Longer packets would make datagrams that the client's 4096-byte reads cut short.
inline constexpr size_t MaxPacket = 4096 - HeaderSize - IcvSize - 17;

// The cookie of a synchronisation datagram; nullopt when `d` is not one.
std::optional<std::string> ParseSync(std::span<const uint8_t> d);
bool IsKeepAlive(std::span<const uint8_t> d);
// The SPI at the start of a data datagram (at least 4 bytes).
uint32_t SpiOf(std::span<const uint8_t> d);

// Why an inbound datagram was not taken; its word goes into the events log.
enum class Drop { None, Short, Icv, Length, Trailer };
std::string_view DropWord(Drop d);

// One direction's security association as the gateway holds it: the keys are the texts
// handed out in the configuration, used byte for byte.
struct Keys {
  uint32_t Spi = 0;
  std::string EncKey;   // 16 characters
  std::string AuthKey;  // any length
};

// Makes data datagrams for one direction. One thread at a time.
class Sealer {
 public:
  static rt::Result<Sealer> Create(const Keys& k);
  // The datagram for `packet` with sequence number `seq` and a fresh random IV, into `out`.
  rt::Result<> Seal(std::span<const uint8_t> packet, uint32_t seq, std::vector<uint8_t>& out);

 private:
  Sealer(uint32_t spi, rt::Aes128Cbc aes, rt::HmacSha1 mac) : spi_(spi), aes_(std::move(aes)), mac_(std::move(mac)) {}
  uint32_t spi_;
  rt::Aes128Cbc aes_;
  rt::HmacSha1 mac_;
};

// Checks and opens data datagrams of one direction. One thread at a time.
class Opener {
 public:
  static rt::Result<Opener> Create(const Keys& k);
  // The ICV is checked before anything is decrypted; the trailer must be what the format
  // prescribes (pad bytes 0, 1, 2, ..., the pad length, next header 4). The SPI is the
  // caller's to match (it picks the association by it). On Drop::None `packet` holds the
  // IP packet.
  Drop Open(std::span<const uint8_t> d, std::vector<uint8_t>& packet);

 private:
  Opener(rt::Aes128Cbc aes, rt::HmacSha1 mac) : aes_(std::move(aes)), mac_(std::move(mac)) {}
  rt::Aes128Cbc aes_;
  rt::HmacSha1 mac_;
};

}  // namespace tools::gatesim::dptech::wire
