#pragma once
// The client addresses of one tunnel network and whose they were, so that a user who logs in
// again gets the address they had (unless another live session holds it).
#include <map>
#include <optional>
#include <set>
#include <string>

#include "pkg/rt/ip.hpp"

namespace tools::gatesim {

class AddressPool {
 public:
  explicit AddressPool(rt::Prefix net) : net_(net) {}
  // A free address for `user`, remembered as theirs; `used` holds the addresses live sessions
  // and tunnels hold now (host-order integers). Nullopt when the pool is used up. Not
  // thread-safe: the family calls it under its own lock.
  std::optional<rt::IP> Take(const std::string& user, const std::set<uint32_t>& used);

 private:
  rt::Prefix net_;
  std::map<std::string, rt::IP> last_;  // by user
};

}  // namespace tools::gatesim
