#pragma once
// Servers on the kernel side of a TunLink, on real kernel sockets inside its namespace,
// each served by one epoll thread so thousands of connections cost no thread each.
//
// KernelServer::Mode::Echo   echoes every byte.
// KernelServer::Mode::Http   HTTP/1.1 with keep-alive: "GET /bytes/N" answers N bytes of
//                            patternByte(i), any other path "hello\n"; a request with
//                            "Connection: close" is answered and then closed.
// DnsServer                  UDP port 53: A records from a table, NXDOMAIN otherwise;
//                            counts the questions it saw.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/error.hpp"
#include "tools/netlab/netns.hpp"

namespace netlab {

// The bytes "GET /bytes/N" answers: a fixed pseudo-random sequence with a period of
// PatternPeriod, so a server can send it straight from one table.
constexpr size_t PatternPeriod = 65521;
const uint8_t* PatternTable();
inline uint8_t PatternByte(uint64_t i) { return PatternTable()[i % PatternPeriod]; }

class KernelServer {
 public:
  enum class Mode { Echo, Http };
  static rt::Result<std::unique_ptr<KernelServer>> Start(const NetNS& ns, const std::string& hostport, Mode mode);
  ~KernelServer();
  KernelServer(const KernelServer&) = delete;
  KernelServer& operator=(const KernelServer&) = delete;

  std::string Address() const { return addr_; }
  size_t OpenConnections() const { return open_; }
  uint64_t Accepted() const { return accepted_; }
  uint64_t Requests() const { return requests_; }

 private:
  KernelServer() = default;
  void Loop();
  struct Conn;

  Mode mode_ = Mode::Echo;
  int lfd_ = -1, ep_ = -1, wake_ = -1;
  std::string addr_;
  std::thread th_;
  std::atomic<size_t> open_{0};
  std::atomic<uint64_t> accepted_{0}, requests_{0};
};

class DnsServer {
 public:
  // Listens on ip:53 inside the namespace.
  static rt::Result<std::unique_ptr<DnsServer>> Start(const NetNS& ns, const std::string& ip);
  ~DnsServer();

  void Add(const std::string& name, std::array<uint8_t, 4> addr);
  // While silent, questions are counted but never answered.
  void SetSilent(bool s) { silent_ = s; }
  size_t Questions() const { return questions_; }
  std::vector<std::string> Names() const;

 private:
  DnsServer() = default;
  void Loop();
  int fd_ = -1, wake_ = -1;
  std::thread th_;
  std::atomic<bool> silent_{false};
  std::atomic<size_t> questions_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::array<uint8_t, 4>> table_;
  std::vector<std::string> asked_;
};

}  // namespace netlab
