/*
 * Feeds hand-built image headers to core::CheckCaptchaImage and compares the returned error
 * message with the expected one. The helpers build just enough of a PNG, GIF or JPEG start for the
 * size to be read. The cases cover accepted sizes, the 1 to 1024 bounds, truncation, malformed
 * structure and other formats.
 */
#include "pkg/core/captcha.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Writes the value as four big-endian bytes, most significant first.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The leading bytes of each format, as far as the size goes.
std::string Png(uint32_t w, uint32_t h) {
  // The signature, a chunk length of 13 and the IHDR tag precede the big-endian width and height.
  return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x02\0\0\0", 5);
}
std::string Gif(uint16_t w, uint16_t h) {
  // GIF stores width and height as little-endian 16-bit values right after the six-byte signature.
  return std::string("GIF89a") + static_cast<char>(w & 0xFF) + static_cast<char>(w >> 8) + static_cast<char>(h & 0xFF) +
         static_cast<char>(h >> 8) + std::string("\xf7\0\0", 3);
}
// SOI, an APP0 segment, a fill byte, then a baseline frame header (or another SOFn).
std::string Jpeg(uint16_t w, uint16_t h, char sof = '\xC0') {
  std::string app0 = std::string("\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 18);
  // The frame header carries height before width, each big-endian, and the extra 0xFF before the
  // marker is the fill byte.
  std::string frame = std::string("\xFF\xFF", 2) + sof + std::string("\0\x11\x08", 3) + static_cast<char>(h >> 8) +
                      static_cast<char>(h & 0xFF) + static_cast<char>(w >> 8) + static_cast<char>(w & 0xFF) +
                      std::string("\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 10);
  return std::string("\xFF\xD8", 2) + app0 + frame;
}

}  // namespace

// Only what is plainly a small picture of the three formats reaches an image decoder.
TEST(CaptchaImage, SignatureAndSizeDecide) {
  const std::string not_image = "captcha: the picture is not a PNG, JPEG or GIF image";
  const std::string cut = "captcha: the picture is cut short";
  auto outside = [](uint32_t w, uint32_t h) {
    return "captcha: the picture's size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1x1 to 1024x1024";
  };
  // Width and height must each be 1 to 1024, so 1024x1024 passes while 0, 1025 and larger fail
  // with the read size in the message. These inputs count as cut short: too few bytes for the
  // size, a JPEG that reaches its end marker or a scan before any frame header, and a segment
  // length running past the end. A first PNG chunk other than IHDR, or non-marker bytes between
  // JPEG segments, count as malformed. Seven bytes of the PNG signature are not recognised as PNG
  // at all.
  struct Case {
    const char* Name;
    std::string Image;
    std::string Err;  // empty: accepted
  } cases[] = {
      {"png", Png(120, 40), ""},
      {"png at the limit", Png(1024, 1024), ""},
      {"gif", Gif(100, 30), ""},
      {"jpeg", Jpeg(160, 60), ""},
      {"progressive jpeg", Jpeg(160, 60, '\xC2'), ""},
      {"png too wide", Png(1025, 40), outside(1025, 40)},
      {"png of a huge area", Png(0x7FFFFFFF, 0x7FFFFFFF), outside(0x7FFFFFFF, 0x7FFFFFFF)},
      {"png without pixels", Png(0, 40), outside(0, 40)},
      {"gif too tall", Gif(10, 65535), outside(10, 65535)},
      {"jpeg too wide", Jpeg(4000, 60), outside(4000, 60)},
      {"png cut short", Png(120, 40).substr(0, 20), cut},
      {"png without its header chunk", std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IDAT" + Be32(1) + Be32(1),
       "captcha: the PNG picture is malformed"},
      {"gif cut short", "GIF89a\x10", cut},
      {"jpeg without a frame header", std::string("\xFF\xD8\xFF\xD9", 4), cut},
      {"jpeg with a scan before a frame header", std::string("\xFF\xD8\xFF\xDA\0\x02", 6), cut},
      {"jpeg segment running past the end", std::string("\xFF\xD8\xFF\xE0\xFF\xFF", 6), cut},
      {"jpeg with garbage between segments", std::string("\xFF\xD8\xFF\xE0\0\x02garbage", 13), "captcha: the JPEG picture is malformed"},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", not_image},
      {"bmp", "BM\x36\0\0\0", not_image},
      {"html error page", "<html>busy</html>", not_image},
      {"png signature alone, one byte off", std::string("\x89PNG\r\n\x1a", 7), not_image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto err = core::CheckCaptchaImage(Bytes(c.Image));
    EXPECT_EQ(err ? err.message() : "", c.Err);
  }
}
