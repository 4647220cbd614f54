#include "tools/quill-gate/image.hpp"

#include <cstddef>

namespace tools::quill_gate {

namespace detail {
// Defined in the source the build generates from the linked program.
extern const uint8_t ImageBytes[];
extern const size_t ImageSize;
}  // namespace detail

std::span<const uint8_t> Image() { return {detail::ImageBytes, detail::ImageSize}; }

}  // namespace tools::quill_gate
