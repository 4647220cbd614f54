#pragma once
// The "remote network" behind a simulated gateway. A tunnel attaches its client's address
// and then hands over the IP packets the client sends; packets for that address come back
// through the deliver function. Every gateway family uses the same backends.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "pkg/rt/error.hpp"
#include "pkg/rt/log.hpp"
#include "tools/gatesim/dns.hpp"
#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

class Events;

// Called with one IP packet for the attached client. It may run on any thread, possibly
// with the backend's own locks held: it must queue the packet and return, never block.
using Deliver = std::function<void(std::span<const uint8_t> packet)>;

class Link {
 public:
  virtual ~Link() = default;  // detaches: deliver is not called any more once this returns
  // One packet from the client. Packets that do not come from the attached address, or
  // that the network cannot take, are dropped (and counted).
  virtual void Send(std::span<const uint8_t> packet) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;
  // Packets for `client` go to `deliver` until the link is destroyed. Attaching an address
  // that is attached already moves it to the new link (a reconnecting client).
  virtual rt::Result<std::unique_ptr<Link>> Attach(rt::IP client, Deliver deliver) = 0;
  // Ends all work of the backend; links must be gone before.
  virtual void Stop() = 0;
};

struct BackendConfig {
  std::string Kind;    // "internal" or "tun"
  rt::Prefix Net;          // the tunnel network; clients get addresses from it
  rt::IP Server;          // the gateway's own address in it (first host)
  DnsZone Zone;        // internal: names the name server knows
  std::string TunName;
  int Mtu = 1500;
  ::tools::gatesim::Events* Events = nullptr;
  rt::Logf Log;
};

rt::Result<std::unique_ptr<Backend>> MakeInternalBackend(const BackendConfig& cfg);
rt::Result<std::unique_ptr<Backend>> MakeTunBackend(const BackendConfig& cfg);
rt::Result<std::unique_ptr<Backend>> MakeBackend(const BackendConfig& cfg);

// Checks of the outer IPv4 header shared by the backends: a complete IPv4 packet whose source is
// `src`. Returns the destination when it is one.
std::optional<rt::IP> Ipv4PacketFrom(std::span<const uint8_t> p, rt::IP src);

}  // namespace tools::gatesim
