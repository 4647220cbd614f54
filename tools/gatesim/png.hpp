#pragma once
// A PNG writer just big enough for generated pictures (the captcha): 8-bit grayscale, no
// filtering, the image data in zlib's stored (uncompressed) blocks.
#include <cstdint>
#include <span>
#include <vector>

namespace tools::gatesim {

// `pixels` holds width x height bytes, row by row, 0 black to 255 white. Empty when the sizes
// do not fit the pixels.
std::vector<uint8_t> EncodeGrayPng(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

}  // namespace tools::gatesim
