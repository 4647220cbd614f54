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

DnsZone intranet_zone(const Options& o) {
  DnsZone z;
  for (auto* n : {"intranet.demo", "www.intranet.demo", "files.intranet.demo", "gateway.intranet.demo"})
    z.a[n] = o.gateway();
  for (auto& [name, ip] : o.hosts) z.a[name] = ip;
  return z;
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

  BackendConfig bc;
  bc.kind = opts->backend;
  bc.net = opts->net;
  bc.server = opts->gateway();
  bc.zone = intranet_zone(*opts);
  bc.tun_name = opts->tun_name;
  bc.mtu = opts->mtu;
  bc.events = events->get();
  bc.log = log;
  auto backend = make_backend(bc);
  if (!backend) {
    log(backend.error().message());
    return kExitRuntime;
  }

  FamilyEnv env{&*opts, events->get(), backend->get(), log};
  auto family = make_family(opts->family, env);
  if (!family) return config_error(family.error().message());
  auto addrs = (*family)->start();
  if (!addrs) {
    log(addrs.error().message());
    return kExitRuntime;
  }

  std::unique_ptr<ControlServer> control;
  if (!opts->control_path.empty()) {
    auto c = ControlServer::start(opts->control_path, [&](const std::string& line) -> std::string {
      auto cmd = Command::parse(line);
      auto r = (*family)->command(cmd);
      return r ? "ok " + *r : "error " + r.error().message();
    });
    if (!c) {
      (*family)->stop();
      return config_error(c.error().message());
    }
    control = std::move(*c);
  }

  (*events)->emitf("start family={} backend={} listen={}", opts->family, opts->backend, addrs->front());
  std::cout << "listening " << addrs->front() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*events)->emitf("stop signal={}", sig);
  control.reset();
  (*family)->stop();
  (*backend)->stop();
  return 0;
}
