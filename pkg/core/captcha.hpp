#pragma once
// What a captcha picture must be before anything decodes it: the gateway sends the bytes,
// and an image decoder is a large parser to hand them to unchecked.
#include <cstdint>
#include <span>

#include "pkg/rt/error.hpp"

namespace core {

// Wider or taller pictures are refused: a captcha is small, and the decoded size of a
// picture grows with both sides whatever its file size.
inline constexpr uint32_t MaxCaptchaSide = 1024;

// None for a PNG, JPEG or GIF picture (told by its signature) whose stated size is within
// 1x1 to MaxCaptchaSide on each side; otherwise an error that says which rule it broke
// ("captcha: ...").
rt::Error CheckCaptchaImage(std::span<const uint8_t> image);

}  // namespace core
