/*
 * Starts the built simulator as a child process, with its events log, control socket and output
 * log in a temporary directory, and waits until it prints where it listens. Ctl talks through the
 * control socket. The events are read back from the log file on each call. Stop ends the process
 * with SIGTERM, then SIGKILL.
 */
#include "tests/support/gatesim.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/gatesim/control.hpp"

extern char** environ;

namespace testsupport {

std::string BuildDir() {
  const char* b = std::getenv("TW_BUILD_DIR");
  // An empty variable counts as unset and falls back to the compiled-in directory.
  return b && *b ? b : TW_BUILD_DIR;
}

std::string GatesimPath() { return BuildDir() + "/tools/gatesim/tarnwick-gatesim"; }

std::string UniqueLoopbackHost() {
  // The low 16 bits of the process id pick the last two bytes, a counter (plus the rest of
  // the id) the second: test processes do not share an address, nor two gateways of one test.
  static std::atomic<unsigned> next{0};
  unsigned pid = unsigned(getpid());
  // Example: pid 70000 (0x11170) on the first call gives 64 + (0 + 1) % 128 = 65, then 0x11 = 17
  // and 0x70 = 112, so the result is 127.65.17.112. The second byte stays within 64..191.
  return fmt::format("127.{}.{}.{}", 64 + (next.fetch_add(1) + (pid >> 16)) % 128, (pid >> 8) & 0xff, pid & 0xff);
}

GatesimProcess::GatesimProcess(GatesimOptions o) {
  if (dir_.GetPath().empty()) {
    ADD_FAILURE() << "no temporary directory for the simulator";
    return;
  }
  std::vector<std::string> argv;
  if (!o.Netns.empty()) argv = {"ip", "netns", "exec", o.Netns};
  argv.push_back(GatesimPath());
  argv.insert(argv.end(), {"--family", o.Family, "--events", dir_.File("events.log"), "--control", ControlPath()});
  // A dptech gateway outside a namespace with no listen address gets a loopback host of its own,
  // because its UDP synchronisation port is fixed.
  if (o.Listen.empty() && o.Family == "dptech" && o.Netns.empty()) o.Listen = UniqueLoopbackHost() + ":0";
  if (!o.Listen.empty()) argv.insert(argv.end(), {"--listen", o.Listen});
  if (!o.User.empty()) argv.insert(argv.end(), {"--account", o.User, "--password", o.Password});
  argv.insert(argv.end(), o.Args.begin(), o.Args.end());
  std::vector<std::string> env;
  // The child gets this process's whole environment, with the extra entries appended after it.
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), o.Env.begin(), o.Env.end());
  auto p = netlab::Process::Start(argv, dir_.File("output.log"), env);
  if (!p) {
    ADD_FAILURE() << "cannot start the simulator: " << p.error().message();
    return;
  }
  proc_ = std::move(*p);
  auto line = proc_->WaitLine("listening ", std::chrono::seconds(20));
  if (!line || !line->starts_with("listening ")) {
    ADD_FAILURE() << "the simulator did not say where it listens; its output:\n" << Output();
    return;
  }
  // Drops the ten characters of "listening ", so addr_ holds only host:port; Ok() becomes true
  // only here.
  addr_ = line->substr(10);
}

GatesimProcess::~GatesimProcess() { Stop(); }

int GatesimProcess::Stop() {
  if (!proc_) return -1;
  auto st = proc_->SignalAndWait(SIGTERM, std::chrono::seconds(15));
  // If SIGTERM does not end it within 15 s, st is empty, so the kill follows and -1 is returned.
  if (!st) proc_->SignalAndWait(SIGKILL, std::chrono::seconds(5));
  proc_.reset();
  return st.value_or(-1);
}

std::string GatesimProcess::Ctl(const std::string& cmd) const {
  auto r = tools::gatesim::ControlRequest(ControlPath(), cmd);
  return r ? *r : "request failed: " + r.error().message();
}

std::string GatesimProcess::EventsText() const { return ReadFile(dir_.File("events.log")); }

std::vector<std::string> GatesimProcess::Events() const { return SplitLines(EventsText()); }

std::optional<std::string> GatesimProcess::WaitEvent(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto l = FirstLineWith(EventsText(), needle)) return l;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string GatesimProcess::Output() const { return proc_ ? proc_->Output() : ReadFile(dir_.File("output.log")); }

}  // namespace testsupport
