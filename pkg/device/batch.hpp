#pragma once
// How much a pump moves from a device to a tunnel at once.
#include <cstddef>

namespace device {

// At most this much traffic goes from a device to a tunnel in one batch and one write: a
// burst costs one system call, and one batch never holds the device's reader for long.
inline constexpr size_t MaxBatchPackets = 64;
inline constexpr size_t MaxBatchBytes = 64 * 1024;

}  // namespace device
