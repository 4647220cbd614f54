#pragma once
// The gateway's name turned into addresses inside the session's task: asynchronous under
// the hood (c-ares), so the session's context ends a lookup at once instead of leaving the
// task stuck in the system resolver.
#include <string>

#include "pkg/gateway/address.hpp"
#include "pkg/rt/context.hpp"

namespace gateway {

inline constexpr rt::Duration LookupTimeout = std::chrono::seconds(30);

// Fills a.IPs for a host name (a literal has its address already). Bounded by ctx and by
// `timeout`. Failure: "gateway: lookup NAME: WHY", or the context's error wrapped the
// same way once it ended.
rt::Result<> Resolve(const rt::Context& ctx, Address& a, rt::Duration timeout = LookupTimeout);

// While alive, lookups ask these name servers ("ip:port,ip:port") instead of the system's
// configuration: a test's own server on loopback. One at a time per process.
class ScopedNameServers {
 public:
  explicit ScopedNameServers(std::string servers);
  ~ScopedNameServers();
  ScopedNameServers(const ScopedNameServers&) = delete;
  ScopedNameServers& operator=(const ScopedNameServers&) = delete;

 private:
  std::string previous_;
};

}  // namespace gateway
