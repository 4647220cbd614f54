#pragma once
// The quillgate program that this build carries, byte for byte as it was linked.
#include <cstdint>
#include <span>

namespace tools::quill_gate {

std::span<const uint8_t> Image();

}  // namespace tools::quill_gate
