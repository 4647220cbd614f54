#pragma once
// The services of the simulated intranet, run on the in-process stack with its raw API:
// a small web site and a name server. Everything here runs under the stack's core lock
// (start/stop take it; the callbacks already hold it).
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/rt/error.hpp"
#include "tools/gatesim/dns.hpp"
#include "tools/gatesim/ipv4.hpp"

namespace tools::gatesim {

class Events;

// HTTP/1.1 with keep-alive on `addr`:`port`:
//   GET /                  an index page that names the client's tunnel address
//   GET /download/<n>      n bytes of the content pattern (content.hpp)
//   POST /upload           takes a body of the content pattern and says whether it matched
// Anything else gets 404 (405 for other methods).
class WebServer {
 public:
  static rt::Result<std::unique_ptr<WebServer>> Start(rt::IP addr, uint16_t port, Events* events);
  ~WebServer();
  struct Impl;

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// UDP name server on `addr`:53 answering from `zone` (dns.hpp).
class DnsServer {
 public:
  static rt::Result<std::unique_ptr<DnsServer>> Start(rt::IP addr, uint16_t port, DnsZone zone, Events* events);
  ~DnsServer();
  struct Impl;

 private:
  explicit DnsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::gatesim
