/*
 * Creates TUN interfaces through the shared tun package, using this family's defaults.
 */
#include "vone/tun/tun.hpp"

namespace vone::tun {

rt::Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu) { return ::tun::Open(Family, name, mtu); }

}  // namespace vone::tun
