/*
 * Checks a captcha picture's stated width and height before any decoder sees it. The leading
 * signature picks the format. PNG and GIF sizes are read from fixed header offsets, while JPEG's
 * is found by walking its segments to the first frame header. One range check then covers all
 * three formats, and an unknown signature falls through as the not-an-image error.
 */
#include "pkg/core/captcha.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace core {

namespace {

struct Size {
  uint32_t Width = 0, Height = 0;
};

// These readers do no bounds checks: callers make sure that at + 1 (at + 3 for Be32) lies inside
// b.
uint32_t Be16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t Le16(std::span<const uint8_t> b, size_t at) { return uint32_t{b[at + 1]} << 8 | b[at]; }
uint32_t Be32(std::span<const uint8_t> b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }

bool StartsWith(std::span<const uint8_t> b, std::string_view sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin(), [](char c, uint8_t u) {
           return static_cast<uint8_t>(c) == u;
         });
}

const rt::Error CutShort("captcha: the picture is cut short");

// The frame header's size: the first SOFn marker, found by walking the segments.
rt::Result<Size> JpegSize(std::span<const uint8_t> b) {
  // Starts after the two-byte start marker, which the caller already matched as part of the
  // signature.
  size_t at = 2;
  // A marker and its length take four bytes; when fewer remain, the walk ends as cut short.
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return rt::fail(rt::Error("captcha: the JPEG picture is malformed"));
    uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      at++;
      continue;
    }
    // Markers without a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // the end, or the scan before any frame header
    // The length counts its own two bytes but not the marker, hence the step of 2 + len below. For
    // example, a segment at offset 2 with len 16 puts the next marker at 20.
    size_t len = Be16(b, at + 2);
    if (len < 2) return rt::fail(rt::Error("captcha: the JPEG picture is malformed"));
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Height sits 5 bytes and width 7 bytes past the marker, so nine bytes from the marker must
      // be present.
      if (at + 9 > b.size() || len < 7) return rt::fail(CutShort);
      return Size{Be16(b, at + 7), Be16(b, at + 5)};
    }
    at += 2 + len;
  }
  return rt::fail(CutShort);
}

}  // namespace

rt::Error CheckCaptchaImage(std::span<const uint8_t> image) {
  // Starts as the not-an-image error, so a signature that matches no branch returns it below.
  rt::Result<Size> size = rt::fail(rt::Error("captcha: the picture is not a PNG, JPEG or GIF image"));
  if (StartsWith(image, "\x89PNG\r\n\x1a\n")) {
    // The header chunk comes first and holds the size.
    if (image.size() < 24) return CutShort;
    if (!StartsWith(image.subspan(12), "IHDR")) return rt::Error("captcha: the PNG picture is malformed");
    // The header chunk holds the width at byte 16 and the height at byte 20, both big-endian.
    size = Size{Be32(image, 16), Be32(image, 20)};
  } else if (StartsWith(image, "GIF87a") || StartsWith(image, "GIF89a")) {
    if (image.size() < 10) return CutShort;
    // GIF stores the width and height little-endian at bytes 6 and 8.
    size = Size{Le16(image, 6), Le16(image, 8)};
  } else if (StartsWith(image, "\xFF\xD8\xFF")) {
    size = JpegSize(image);
  }
  if (!size) return size.error();
  // Zero sides are refused as well. For example, 1025x10 fails and 1024x1024 passes.
  if (size->Width == 0 || size->Height == 0 || size->Width > MaxCaptchaSide || size->Height > MaxCaptchaSide)
    return rt::errorf("captcha: the picture's size {}x{} is outside 1x1 to {}x{}", size->Width, size->Height,
                      MaxCaptchaSide, MaxCaptchaSide);
  return {};
}

}  // namespace core
