/*
 * Forwards to the shared tun package's Open with this namespace's Family.
 */
#include "h3c/tun/tun.hpp"

namespace h3c::tun {

rt::Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu) { return ::tun::Open(Family, name, mtu); }

}  // namespace h3c::tun
