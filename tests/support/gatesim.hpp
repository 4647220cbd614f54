#pragma once
// The built gateway simulator as a child process, for tests that want the real program:
// started with its events log and control socket in a temporary directory, waited for
// until it says where it listens, steered through the control socket and ended by its pid.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tools/netlab/netns.hpp"

namespace testsupport {

// $TW_BUILD_DIR (set by ctest), or the build directory the tests were configured in.
std::string BuildDir();
std::string GatesimPath();

// A loopback address (127.x.y.z) that no other test process uses, different at each call:
// for gateways whose fixed UDP port would otherwise meet another test's.
std::string UniqueLoopbackHost();

struct GatesimOptions {
  std::string Family = "h3c";     // --family
  std::vector<std::string> Args;  // after the defaults
  std::string Netns;              // run through `ip netns exec NAME`
  std::string Listen;             // --listen; empty: a free loopback port (for dptech on a
                                  // loopback address of its own, as its UDP port is fixed)
  std::string User = "alice";     // --account USER --password PASSWORD, unless empty
  std::string Password = "pa ss&<word";
  std::vector<std::string> Env;   // extra NAME=VALUE

  static GatesimOptions WithArgs(std::vector<std::string> args) {
    GatesimOptions o;
    o.Args = std::move(args);
    return o;
  }
};

class GatesimProcess {
 public:
  // Starts the simulator and waits for its "listening" line (a test failure when it does
  // not come; Ok() then says false).
  explicit GatesimProcess(GatesimOptions o = {});
  ~GatesimProcess();
  GatesimProcess(const GatesimProcess&) = delete;
  GatesimProcess& operator=(const GatesimProcess&) = delete;

  bool Ok() const { return !addr_.empty(); }
  const std::string& Addr() const { return addr_; }  // host:port
  std::string BaseURL() const { return "https://" + addr_; }
  std::string ControlPath() const { return dir_.File("ctl.sock"); }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }

  // One control command; the reply line (or why there was none).
  std::string Ctl(const std::string& cmd) const;
  std::string EventsText() const;
  std::vector<std::string> Events() const;
  // The first event line containing `needle`, waiting for it up to `timeout`.
  std::optional<std::string> WaitEvent(const std::string& needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // What it wrote on standard output and standard error.
  std::string Output() const;

  // SIGTERM and wait: the exit status (-1 when it had to be killed or never ran).
  int Stop();

 private:
  TempDir dir_{"gatesim"};
  std::unique_ptr<netlab::Process> proc_;
  std::string addr_;
};

}  // namespace testsupport
