#pragma once
// Test support: moves the calling thread into a fresh, anonymous network namespace for the
// lifetime of the object, so `ip` commands, TUN devices and sockets made meanwhile (and by
// threads and processes started meanwhile) never touch the host's network. The namespace
// has no name, so parallel test processes cannot collide, and the kernel drops it once the
// last thread, process and device in it are gone.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"

namespace testns {

class Netns {
 public:
  Netns() {
    if (geteuid() != 0) {
      why_ = "needs root to create a network namespace";
      return;
    }
    orig_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (orig_ < 0) {
      why_ = std::string("open own namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      ::close(orig_);
      orig_ = -1;
      return;
    }
    entered_ = true;
    if (auto r = rt::run({"ip", "link", "set", "lo", "up"}); !r) why_ = r.error().message();
  }
  ~Netns() {
    if (entered_) (void)::setns(orig_, CLONE_NEWNET);
    if (orig_ >= 0) ::close(orig_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Empty when the namespace is ready; otherwise why it is not (the test should skip).
  const std::string& why() const { return why_; }

 private:
  int orig_ = -1;
  bool entered_ = false;
  std::string why_;
};

// Runs a command and returns its output; a failure is returned as "ERROR: ...".
inline std::string Sh(const std::vector<std::string>& argv) {
  auto r = rt::run(argv);
  return r ? *r : "ERROR: " + r.error().message();
}

// Every address and every IPv4 and IPv6 routing table, to compare before and after.
inline std::string Tables() {
  return Sh({"ip", "addr"}) + "--\n" + Sh({"ip", "route", "show", "table", "all"}) + "--\n" +
         Sh({"ip", "-6", "route", "show", "table", "all"});
}

// Gives the namespace an uplink: a veth pair whose near end `dev` gets `addr` and a default
// route via `gw`. False (with the failing command's text in `why`) on failure.
inline bool Uplink(const std::string& dev, const std::string& addr, const std::string& gw,
                   std::string* why = nullptr) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", dev, "type", "veth", "peer", "name", dev + "p"},
      // No IPv6 link-local addresses on the uplink: their duplicate address detection would
      // add routes at its own pace, in the middle of tests that compare routing tables.
      {"ip", "link", "set", "dev", dev, "addrgenmode", "none"},
      {"ip", "link", "set", "dev", dev + "p", "addrgenmode", "none"},
      {"ip", "addr", "add", addr, "dev", dev},
      {"ip", "link", "set", dev, "up"},
      {"ip", "link", "set", dev + "p", "up"},
      {"ip", "route", "add", "default", "via", gw, "dev", dev},
  };
  for (auto& s : steps) {
    if (auto r = rt::run(s); !r) {
      if (why) *why = r.error().message();
      return false;
    }
  }
  return true;
}

}  // namespace testns

// Skips the test unless a namespace could be entered.
#define TW_ENTER_NETNS(var)                                         \
  ::testns::Netns var;                                              \
  if (!var.why().empty()) GTEST_SKIP() << "network namespace: " << var.why()
