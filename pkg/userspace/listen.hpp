#pragma once
// Opening a listener on a preferred port, moving on to the next ports when it is taken.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/rt/net.hpp"

namespace userspace {

struct Listening {
  std::unique_ptr<rt::TcpListener> Ln;
  std::string Addr;  // the address text that was bound
};

// Tries port, port+1, ..., port+count-1 on the host of `address`, then any free port.
// An address without a usable numeric port (or port 0) is opened once as given. `network`
// is accepted for symmetry with the dial functions; listeners are always TCP.
rt::Result<Listening> ListenRetry(std::string_view network, std::string_view address, int count);

}  // namespace userspace
