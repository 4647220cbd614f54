// tarnwick-gatesim: a local simulated VPN gateway for the end-to-end tests, the benchmark
// and the demo. See README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/control.hpp"
#include "tools/gatesim/events.hpp"
#include "tools/gatesim/family.hpp"
#include "tools/gatesim/netns.hpp"
#include "tools/gatesim/options.hpp"
#include "tools/gatesim/simulator.hpp"

using namespace tools::gatesim;

namespace {

// ExitRuntime covers failures once running and a --ctl request that fails or gets no "ok";
// ExitConfig covers bad options and refused setup, which come with the hint to see --help.
constexpr int ExitRuntime = 1;
constexpr int ExitConfig = 2;

int ConfigError(const std::string& msg) {
  std::cerr << "tarnwick-gatesim: " << msg << "\n(see tarnwick-gatesim --help)\n";
  return ExitConfig;
}

// "tarnwick-gatesim --ctl SOCKET COMMAND ARGS...": one command, its reply on stdout.
int RunCtl(const std::vector<std::string>& args) {
  // args[0] is "--ctl" and args[1] the socket, so a command needs at least three elements.
  if (args.size() < 3) return ConfigError("--ctl wants SOCKET COMMAND [ARGS...]");
  std::string line;
  // Joins the words from index 2 with single spaces: "--ctl /tmp/s stall 5" sends "stall 5".
  for (size_t i = 2; i < args.size(); i++) line += (i > 2 ? " " : "") + args[i];
  auto reply = ControlRequest(args[1], line);
  if (!reply) {
    std::cerr << "tarnwick-gatesim: " << reply.error().message() << "\n";
    return ExitRuntime;
  }
  std::cout << *reply << "\n";
  // The reply is printed either way, but only a reply starting with "ok" exits 0.
  return rt::has_prefix(*reply, "ok") ? 0 : ExitRuntime;
}

rt::Result<> CheckListen(const std::string& listen) {
  auto hp = rt::split_host_port(listen);
  if (!hp) return rt::fail(rt::wrap(hp.error(), "--listen"));
  auto& host = hp->first;
  auto ip = rt::IP::parse(host);
  // A loopback IP or the name "localhost" passes without the namespace check; any other host,
  // including another name, is refused in the host's namespace.
  if ((ip && ip->is_loopback()) || host == "localhost") return {};
  auto initial = InInitialNetns();
  if (!initial) return rt::fail(initial.error());
  if (*initial)
    return rt::fail(rt::errorf("--listen: {} is not a loopback address; other addresses are only allowed inside a "
                               "network namespace of the simulator's own",
                               rt::quote(host)));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "--ctl" is recognised only as the first argument.
  if (!args.empty() && args[0] == "--ctl") return RunCtl(args);

  const char* envpw = std::getenv("GATESIM_PASSWORD");
  // An unset variable is passed as empty, which ParseOptions treats as having no password.
  auto opts = ParseOptions(args, envpw ? envpw : "");
  if (!opts) return ConfigError(opts.error().message());
  if (opts->Help) {
    std::cout << Usage;
    return 0;
  }
  if (auto r = CheckListen(opts->Listen); !r) return ConfigError(r.error().message());
  if (opts->Backend == "tun") {
    auto initial = InInitialNetns();
    // A failed check counts as being in the host's namespace, so the tun backend is refused.
    if (!initial || *initial)
      return ConfigError("--backend tun changes network interfaces and only runs inside a network namespace "
                          "(ip netns exec NAME tarnwick-gatesim ...)");
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // The signals are blocked before any other thread starts, so they stay pending for sigwait on
  // this thread instead of ending the process or reaching another thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto events = Events::Open(opts->EventsPath);
  if (!events) return ConfigError(events.error().message());
  rt::Logf log = [](const std::string& line) { std::cerr << "tarnwick-gatesim: " << line << "\n"; };

  SimulatorConfig sc;
  sc.Opts = *opts;
  // The simulator borrows the events log; `events` is declared before `sim`, so it is destroyed
  // after it.
  sc.Events = events->get();
  sc.Log = log;
  auto sim = Simulator::Start(std::move(sc));
  if (!sim) {
    log(sim.error().message());
    return ExitRuntime;
  }

  std::unique_ptr<ControlServer> control;
  if (!opts->ControlPath.empty()) {
    auto c = ControlServer::Start(opts->ControlPath, [&](const std::string& line) -> std::string {
      auto r = (*sim)->Control(line);
      return r ? "ok " + *r : "error " + r.error().message();
    });
    if (!c) {
      (*sim)->Stop();
      return ConfigError(c.error().message());
    }
    control = std::move(*c);
  }

  (*events)->Emitf("start family={} backend={} listen={}", opts->Family, opts->Backend, (*sim)->Address());
  std::cout << "listening " << (*sim)->Address() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*events)->Emitf("stop signal={}", sig);
  // The control server is closed before the simulator stops, so no command reaches a stopping
  // simulator.
  control.reset();
  (*sim)->Stop();
  return 0;
}
