/*
 * Builds a grayscale PNG in memory without a compression library. The pixels become rows with
 * filter type 0, the rows are wrapped in a zlib stream of stored blocks, and the result is written
 * as IHDR, IDAT and IEND chunks, each with its length and CRC-32.
 */
#include "tools/gatesim/png.hpp"

#include <array>
#include <string_view>

namespace tools::gatesim {

namespace {

// The reflected CRC-32 table, computed at compile time and used one byte at a time by Crc32.
constexpr std::array<uint32_t, 256> CrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();

uint32_t Crc32(std::span<const uint8_t> b) {
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) c = CrcTable[(c ^ x) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint32_t Adler32(std::span<const uint8_t> b) {
  uint32_t a = 1, s = 0;
  for (uint8_t x : b) {
    // Both sums are reduced modulo 65521 on every byte, so neither can overflow 32 bits.
    a = (a + x) % 65521;
    s = (s + a) % 65521;
  }
  return s << 16 | a;
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void Chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  Put32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, which is why it starts at `start`,
  // after the length.
  Put32(out, Crc32(std::span(out).subspan(start)));
}

// A zlib stream of stored blocks (each at most 65,535 bytes).
std::vector<uint8_t> ZlibStored(std::span<const uint8_t> raw) {
  // 0x78 0x01 is the zlib header; 0x7801 is 30721 = 31 × 991, a multiple of 31 as the header check
  // requires.
  std::vector<uint8_t> z{0x78, 0x01};
  size_t off = 0;
  // A do-while loop, so even an empty input writes one final empty block; a 70,000-byte input
  // becomes a 65,535-byte block and then a final 4,465-byte block.
  do {
    size_t n = std::min<size_t>(raw.size() - off, 0xffff);
    bool last = off + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    // Each stored block carries LEN and its ones' complement NLEN, both little-endian.
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + off, raw.begin() + off + n);
    off += n;
  } while (off < raw.size());
  Put32(z, Adler32(raw));
  return z;
}

}  // namespace

std::vector<uint8_t> EncodeGrayPng(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
  // The product is taken in 64 bits, so a huge width times height cannot wrap around and falsely
  // match pixels.size().
  if (width == 0 || height == 0 || uint64_t(width) * height != pixels.size()) return {};
  std::vector<uint8_t> raw;
  raw.reserve(size_t(width + 1) * height);
  for (uint32_t y = 0; y < height; y++) {
    // A 3×2 image becomes 8 raw bytes: each row is 1 filter byte plus 3 pixels.
    raw.push_back(0);  // filter: none
    auto row = pixels.subspan(size_t(y) * width, width);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  Put32(ihdr, width);
  Put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8 bits, grayscale, deflate, no filter set, no interlace
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", ZlibStored(raw));
  Chunk(out, "IEND", {});
  return out;
}

}  // namespace tools::gatesim
