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
#include <set>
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
  // The same server without a thread of its own: whoever drives it polls EventFd and calls
  // Serve (one thread at a time), as TunLink::ServeOnPump does.
  static rt::Result<std::unique_ptr<KernelServer>> StartDriven(const NetNS& ns, const std::string& hostport, Mode mode);
  ~KernelServer();
  KernelServer(const KernelServer&) = delete;
  KernelServer& operator=(const KernelServer&) = delete;

  std::string Address() const { return addr_; }
  // Driven servers: polls readable when Serve has something to do.
  int EventFd() const { return ep_; }
  // Driven servers: handles what is ready now, without waiting.
  bool Serve();
  size_t OpenConnections() const { return open_; }
  uint64_t Accepted() const { return accepted_; }
  uint64_t Requests() const { return requests_; }

 private:
  KernelServer() = default;
  struct Conn;
  static rt::Result<std::unique_ptr<KernelServer>> Open(const NetNS& ns, const std::string& hostport, Mode mode,
                                                        bool driven);
  // Handles the events of one wait of up to timeout_ms (-1: no limit); false once stopped.
  bool Step(int timeout_ms);
  void Drop(Conn* c);

  Mode mode_ = Mode::Echo;
  int lfd_ = -1, ep_ = -1, wake_ = -1;
  std::string addr_;
  std::thread th_;
  std::set<Conn*> conns_;  // the serving thread's
  std::vector<char> buf_;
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
