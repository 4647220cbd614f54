#pragma once
// One direction's security association, as the gateway hands it out with the tunnel
// configuration. Holds key material: never format one into a log line.
#include <cstdint>
#include <vector>

namespace dptech::sslvpn {

struct SAEntry {
  uint32_t SPI = 0;
  std::vector<uint8_t> AESKey;   // 16 bytes for AES-128
  std::vector<uint8_t> HMACKey;  // any length
  uint16_t LocalPort = 0;        // 0: the gateway gave none
  uint16_t RemotePort = 0;
};

}  // namespace dptech::sslvpn
