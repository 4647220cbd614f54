#pragma once
// A small network lab for tests and benchmarks: a real kernel TCP/IP stack on the far side
// of a TUN device, in a network namespace of its own, joined to an in-memory packet channel.
//
//   auto link = netlab::TunLink::create();        // namespace + TUN + pumps
//   cfg.Device = link->channel(); cfg.IP = link->engineIP(); cfg.PrefixLen = 24;
//   auto srv = netlab::KernelServer::start(link->ns(), "198.18.0.1:7", Mode::Echo);
//
// Addresses: the kernel side of link number N (LinkOptions::subnet) is 198.18.N.1/24, the
// engine's address 198.18.N.2. Every name (namespace, interface) carries the process id,
// so tests running in parallel never collide. Everything is removed on destruction.
// Needs root; tests call TW_SKIP_UNLESS_ROOT() (tests/support/root.hpp) first.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "pkg/device/channel.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/tun/tun.hpp"

namespace netlab {

// A unique name for this process: prefix + pid + running number (at most 15 characters for
// the usual prefixes, so it also fits an interface name).
std::string UniqueName(const std::string& prefix);

// A named network namespace ("ip netns add"), deleted on destruction.
class NetNS {
 public:
  static rt::Result<std::unique_ptr<NetNS>> Create();
  ~NetNS();
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  const std::string& Name() const { return name_; }
  // "ip -n <name> args..."
  rt::Result<std::string> Ip(const std::vector<std::string>& args) const;
  // "ip netns exec <name> argv..." and waits for it.
  rt::Result<std::string> Exec(const std::vector<std::string>& argv) const;

  // Runs fn on a thread that has joined the namespace. Sockets and devices fn creates stay
  // in the namespace for good, whichever thread uses them later.
  template <class F>
  auto Inside(F&& fn) const -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::thread([&] {
        if (Enter()) fn();
      }).join();
    } else {
      std::optional<R> out;
      std::thread([&] {
        if (Enter()) out.emplace(fn());
      }).join();
      if (!out) std::abort();  // setns into a namespace we created cannot fail
      return std::move(*out);
    }
  }

 private:
  NetNS() = default;
  bool Enter() const;
  std::string name_;
  int fd_ = -1;
};

// A child process (started with separate arguments, never a shell), ended by its pid with
// SIGTERM (then SIGKILL) on destruction. Standard output and standard error are appended to
// `logPath` (or go to /dev/null); `env`, when given, is its whole environment.
class Process {
 public:
  static rt::Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv, const std::string& log_path = {},
                                                    const std::optional<std::vector<std::string>>& env = std::nullopt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t Pid() const { return pid_; }

  // What it wrote so far (empty without a log).
  std::string Output() const;
  // The first output line containing `needle`, waiting for it up to `timeout`.
  std::optional<std::string> WaitLine(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits for the exit: the exit status (128 + the signal when a signal ended it), or none
  // when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::optional<int> SignalAndWait(int sig, std::chrono::milliseconds timeout);

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> status_;
};

class KernelServer;  // servers.hpp

struct LinkOptions {
  int Subnet = 0;          // 198.18.<subnet>.0/24
  int Mtu = 1500;
  size_t ChannelCap = device::Channel::DefaultCapacity;
  // The device trades large TCP segments with the kernel (tun::Device), as tarnwick's TUN
  // mode does; the channel still carries wire packets. A link between the kernel's TCP and
  // an engine then costs a read per 64 KiB instead of one per packet, so that a benchmark
  // measures the engine rather than its fixture.
  bool Offload = false;
};

// Namespace + TUN device (IFF_TUN | IFF_NO_PI, created inside the namespace) + two pump
// threads (one with Offload) between the TUN fd and the tunnel side of a packet channel.
// The pumps end when the channel is closed (the engine closes it) or on destruction.
class TunLink {
 public:
  static rt::Result<std::unique_ptr<TunLink>> Create(LinkOptions opt = {});
  ~TunLink();
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  NetNS& Ns() { return *ns_; }
  const std::string& Ifname() const { return ifname_; }
  std::shared_ptr<device::Channel> GetChannel() const { return ch_; }
  rt::IP EngineIp() const;  // 198.18.N.2
  std::string EngineIpText() const;
  std::string PeerIp() const;  // 198.18.N.1, the kernel side
  int PrefixLen() const { return 24; }
  // Waits for both pumps to end (they end once the channel is closed).
  void JoinPumps();

  // With Offload: the pump thread serves `s` (KernelServer::StartDriven in Ns()) too, so
  // that what the engine sends it is answered on the same turn rather than by waking a
  // thread of its own. The link owns it from here on; the pointer stays valid as long as
  // the link.
  rt::Result<KernelServer*> ServeOnPump(std::unique_ptr<KernelServer> s);

  uint64_t PacketsIn() const { return in_; }    // kernel -> channel
  uint64_t PacketsOut() const { return out_; }  // channel -> kernel

 private:
  TunLink();
  void PumpToChannel();
  void PumpToTun();
  void PumpBoth();  // with Offload: both directions on one thread

  std::unique_ptr<NetNS> ns_;
  std::string ifname_;
  LinkOptions opt_;
  int tun_ = -1;
  std::unique_ptr<tun::Device> dev_;  // instead of tun_ with Offload
  int wake_ = -1;  // eventfd that stops pumpToChannel, and wakes PumpBoth
  std::atomic<bool> stopping_{false};
  std::unique_ptr<KernelServer> served_owned_;  // after the pumps have stopped
  std::atomic<KernelServer*> served_{nullptr};
  std::shared_ptr<device::Channel> ch_;
  std::thread to_channel_, to_tun_;
  std::atomic<uint64_t> in_{0}, out_{0};
};

// A TCP listener created inside a namespace.
rt::Result<std::unique_ptr<rt::TcpListener>> ListenIn(const NetNS& ns, const std::string& hostport);
// A kernel TCP connection made from inside a namespace.
rt::Result<std::unique_ptr<rt::FdStream>> DialIn(const NetNS& ns, const std::string& hostport);

// Counts of this process's threads and open file descriptors (from /proc/self).
size_t ThreadCount();
size_t FdCount();

}  // namespace netlab
