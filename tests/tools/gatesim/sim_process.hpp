#pragma once
// Runs the built simulator as a child process for a test: reads its "listening" line,
// talks to its control socket, reads its events log, and ends it by its PID.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gatesim_test {

// The program under test: $TW_BUILD_DIR/tools/gatesim/tarnwick-gatesim.
std::string sim_path();

// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct SimOptions {
  std::vector<std::string> args;  // after the defaults below
  std::string netns;              // run through `ip netns exec NAME`
  bool default_account = true;    // --account alice --password "pa ss&<word"
  std::vector<std::string> env;   // extra NAME=VALUE
};

inline SimOptions with_args(std::vector<std::string> args) {
  SimOptions o;
  o.args = std::move(args);
  return o;
}

inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "pa ss&<word";

class Sim {
 public:
  // Starts the simulator with --events and --control in a temporary directory and waits
  // for its "listening" line (test failure when it does not come).
  explicit Sim(SimOptions o = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ok() const { return !addr_.empty(); }
  const std::string& addr() const { return addr_; }   // host:port
  std::string base_url() const { return "https://" + addr_; }
  std::string control_path() const { return dir_.file("ctl.sock"); }

  // One control command; returns the reply line.
  std::string ctl(const std::string& cmd);
  std::vector<std::string> events() const;
  // Waits until an event line contains `needle`; returns the line.
  std::optional<std::string> wait_event(const std::string& needle,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string stderr_text() const;

  // SIGTERM and wait; returns the exit status (-1 when it had to be killed).
  int stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string addr_;
};

struct Exit {
  int status = -1;
  std::string out, err;
};
// Runs the simulator with `args` to its end (bounded to 20 s).
Exit run_sim(const std::vector<std::string>& args);

bool is_root();

// A network namespace named after the test process, deleted at the end.
class NetNs {
 public:
  explicit NetNs(const std::string& tag);
  ~NetNs();
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs argv inside the namespace; returns the combined output, or an error text with
  // its exit status.
  std::string exec(const std::vector<std::string>& argv, int* status = nullptr) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs `fn` on a thread that has joined the namespace, so that the sockets and devices it
// creates live there.
void in_netns(const std::string& name, const std::function<void()>& fn);

}  // namespace gatesim_test
