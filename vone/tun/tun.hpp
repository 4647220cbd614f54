#pragma once
// The TUN interface of TUN mode with this family's defaults and error texts.
#include <memory>
#include <string>

#include "pkg/tun/tun.hpp"

namespace vone::tun {

inline constexpr const char* DefaultName = "vone%d";  // the kernel fills in the lowest free number
inline constexpr int DefaultMTU = 1300;
inline constexpr ::tun::Family Family{DefaultName, DefaultMTU, "tun: create {}", false};

using Device = ::tun::Device;

// Creates the interface: an empty name means DefaultName, an MTU of 0 means DefaultMTU.
// Failure: "tun: create %q: <cause>".
rt::Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu);

}  // namespace vone::tun
