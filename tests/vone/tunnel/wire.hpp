#pragma once
// Test pieces for the tunnel's wire formats: a connected socket pair to play the gateway
// on, and builders for the bytes a gateway sends.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/rt/net.hpp"

namespace vonetest {

using Wire = std::vector<uint8_t>;

inline std::pair<std::unique_ptr<rt::FdStream>, std::unique_ptr<rt::FdStream>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {std::make_unique<rt::FdStream>(fds[0]), std::make_unique<rt::FdStream>(fds[1])};
}

inline void Be32(Wire& w, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) w.push_back(static_cast<uint8_t>(v >> s));
}

inline void Text(Wire& w, std::string_view s) { w.insert(w.end(), s.begin(), s.end()); }

inline Wire Concat(std::initializer_list<Wire> parts) {
  Wire out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Wire FromText(std::string_view s) { return Wire(s.begin(), s.end()); }

// A frame as the gateway writes it, with a length field that may lie.
inline Wire RawFrame(uint32_t type, const Wire& payload, uint32_t length) {
  Wire w;
  Be32(w, 0);
  Be32(w, type);
  Be32(w, length);
  Be32(w, 0);
  w.insert(w.end(), payload.begin(), payload.end());
  return w;
}

inline Wire FrameOf(uint32_t type, const Wire& payload = {}) {
  return RawFrame(type, payload, static_cast<uint32_t>(payload.size()));
}

// One access rule with the three fields the client acts on; the others carry markers.
inline Wire Rule(uint32_t dest, uint32_t mask, uint32_t rule_type) {
  Wire w;
  for (uint32_t v : {1u, 2u, 3u, 4u, 5u}) Be32(w, v);
  Be32(w, dest);
  Be32(w, mask);
  Be32(w, rule_type);
  for (uint32_t v : {6u, 80u, 443u}) Be32(w, v);
  return w;
}

// A login-server payload: address fields as written on the wire (last octet first),
// `acl_bytes` as declared, then `rules` appended as they are.
struct LoginReply {
  uint32_t NeverTimeout = 0;
  uint32_t ClientIP = 0x0500000A;  // 10.0.0.5
  uint32_t Netmask = 0x00FFFFFF;   // 255.255.255.0
  uint32_t DNS1 = 0x0200000A, DNS2 = 0;
  uint32_t Flag = 0;
  std::vector<Wire> Rules;
  int64_t ACLBytes = -1;  // -1: the rules' real size

  Wire Payload() const {
    Wire w;
    size_t rules = 0;
    for (const auto& r : Rules) rules += r.size();
    for (uint32_t v : {0u, 1u, 0u, NeverTimeout, ClientIP, Netmask, DNS1, DNS2, 0u, 0u, 1234u, 2u,
                       ACLBytes < 0 ? static_cast<uint32_t>(rules) : static_cast<uint32_t>(ACLBytes), Flag})
      Be32(w, v);
    for (const auto& r : Rules) w.insert(w.end(), r.begin(), r.end());
    return w;
  }
};

}  // namespace vonetest
