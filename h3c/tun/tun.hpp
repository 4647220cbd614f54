#pragma once
// The TUN interface of TUN mode: a layer-3 kernel interface (plain IP packets, no
// packet-information prefix) read and written one whole packet per call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pkg/rt/error.hpp"

namespace h3c::tun {

inline constexpr const char* DefaultName = "inode%d";  // the kernel fills in the lowest free number
inline constexpr int DefaultMTU = 1400;

class Device {
 public:
  virtual ~Device() = default;
  // One packet per call, cut to the buffer (the rest of a longer packet is lost). An empty
  // buffer returns 0 at once. Blocks until a packet arrives or the device is closed, after
  // which it fails with rt::ErrClosed. One reader at a time.
  virtual rt::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One packet per call; an empty packet writes nothing and returns 0. Writers may run
  // concurrently with each other and with the reader.
  virtual rt::Result<size_t> Write(std::span<const uint8_t> pkt) = 0;
  // The kernel's name of the interface, or "" when it cannot be told (after Close).
  virtual std::string Name() const = 0;
  // The interface's MTU as the kernel has it. Asked through a socket of the calling
  // thread's network namespace, which must be the device's.
  virtual rt::Result<int> MTU() const = 0;
  // Removes the interface and wakes a blocked Read. Idempotent.
  virtual rt::Error Close() = 0;
};

// Creates the interface: an empty name means DefaultName, an MTU of 0 means DefaultMTU.
// Failure: "tun: create %q: <cause>".
rt::Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu);

// Open without the defaults, for stacks that have their own: `name` may hold one "%d";
// an MTU of 0 or less keeps the kernel's.
rt::Result<std::unique_ptr<Device>> Create(const std::string& name, int mtu);

}  // namespace h3c::tun
