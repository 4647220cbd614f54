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

constexpr int kExitRuntime = 1;
constexpr int kExitConfig = 2;

int config_error(const std::string& msg) {
  std::cerr << "tarnwick-gatesim: " << msg << "\n(see tarnwick-gatesim --help)\n";
  return kExitConfig;
}

// "tarnwick-gatesim --ctl SOCKET COMMAND ARGS...": one command, its reply on stdout.
int run_ctl(const std::vector<std::string>& args) {
  if (args.size() < 3) return config_error("--ctl wants SOCKET COMMAND [ARGS...]");
  std::string line;
  for (size_t i = 2; i < args.size(); i++) line += (i > 2 ? " " : "") + args[i];
  auto reply = control_request(args[1], line);
  if (!reply) {
    std::cerr << "tarnwick-gatesim: " << reply.error().message() << "\n";
    return kExitRuntime;
  }
  std::cout << *reply << "\n";
  return rt::has_prefix(*reply, "ok") ? 0 : kExitRuntime;
}

rt::Result<> check_listen(const std::string& listen) {
  auto hp = rt::split_host_port(listen);
  if (!hp) return rt::fail(rt::wrap(hp.error(), "--listen"));
  auto& host = hp->first;
  auto ip = rt::IP::parse(host);
  if ((ip && ip->is_loopback()) || host == "localhost") return {};
  auto initial = in_initial_netns();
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
  if (!args.empty() && args[0] == "--ctl") return run_ctl(args);

  const char* envpw = std::getenv("GATESIM_PASSWORD");
  auto opts = parse_options(args, envpw ? envpw : "");
  if (!opts) return config_error(opts.error().message());
  if (opts->help) {
    std::cout << kUsage;
    return 0;
  }
  if (auto r = check_listen(opts->listen); !r) return config_error(r.error().message());
  if (opts->backend == "tun") {
    auto initial = in_initial_netns();
    if (!initial || *initial)
      return config_error("--backend tun changes network interfaces and only runs inside a network namespace "
                          "(ip netns exec NAME tarnwick-gatesim ...)");
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto events = Events::open(opts->events_path);
  if (!events) return config_error(events.error().message());
  rt::Logf log = [](const std::string& line) { std::cerr << "tarnwick-gatesim: " << line << "\n"; };

  SimulatorConfig sc;
  sc.opts = *opts;
  sc.events = events->get();
  sc.log = log;
  auto sim = Simulator::Start(std::move(sc));
  if (!sim) {
    log(sim.error().message());
    return kExitRuntime;
  }

  std::unique_ptr<ControlServer> control;
  if (!opts->control_path.empty()) {
    auto c = ControlServer::start(opts->control_path, [&](const std::string& line) -> std::string {
      auto r = (*sim)->Control(line);
      return r ? "ok " + *r : "error " + r.error().message();
    });
    if (!c) {
      (*sim)->Stop();
      return config_error(c.error().message());
    }
    control = std::move(*c);
  }

  (*events)->emitf("start family={} backend={} listen={}", opts->family, opts->backend, (*sim)->Address());
  std::cout << "listening " << (*sim)->Address() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*events)->emitf("stop signal={}", sig);
  control.reset();
  (*sim)->Stop();
  return 0;
}
