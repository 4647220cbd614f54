#pragma once
// The VONE portal's captcha: a short random text and a PNG picture that shows it, drawn with
// a small bitmap font on a speckled background, so that a person (or a test reading the
// events log) can answer it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools::gatesim::vone::captcha {

// The characters a captcha text is made of: no look-alikes such as 0/O or 1/I.
inline constexpr std::string_view Alphabet = "2345679ACEFHKPRTXY";
inline constexpr size_t TextLength = 4;

// A fresh random text of TextLength characters from the alphabet.
std::string NewText();

// The picture of `text` as PNG bytes: each character dark on a light background, in its own
// column band with light gaps between bands. Characters outside the alphabet stay blank.
std::vector<uint8_t> Picture(std::string_view text);

// The picture's geometry, for readers that look at its pixels.
inline constexpr uint32_t Scale = 4;        // pixels per font dot
inline constexpr uint32_t GlyphWidth = 5;   // font dots
inline constexpr uint32_t GlyphHeight = 7;
inline constexpr uint32_t Gap = 8;          // pixels between characters and at the edges
inline constexpr uint8_t Ink = 40;          // the characters' gray; the background is lighter than 160

}  // namespace tools::gatesim::vone::captcha
