#pragma once
// The supervisor's dependencies that reach a real gateway: the portal web client and the
// tunnel connection over the configured TLS transport. TUN, routes, clock and sleep keep
// the supervisor's own defaults.
#include "vone/client/client.hpp"

namespace vone::client {

Deps GatewayDeps();

}  // namespace vone::client
