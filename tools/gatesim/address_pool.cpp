/*
 * Hands out client addresses for one tunnel network, trying first the address each user last held.
 */
#include "tools/gatesim/address_pool.hpp"

#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

std::optional<rt::IP> AddressPool::Take(const std::string& user, const std::set<uint32_t>& used) {
  std::optional<rt::IP> previous;
  if (auto it = last_.find(user); it != last_.end()) previous = it->second;
  auto ip = FreeClientAddress(net_, used, previous);
  // Only a successful take updates the user's remembered address; when the pool is exhausted the
  // old one stays.
  if (ip) last_[user] = *ip;
  return ip;
}

}  // namespace tools::gatesim
