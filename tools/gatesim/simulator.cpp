#include "tools/gatesim/simulator.hpp"

namespace tools::gatesim {

DnsZone IntranetZone(const Options& o) {
  DnsZone z;
  for (auto* n : {"intranet.demo", "www.intranet.demo", "files.intranet.demo", "gateway.intranet.demo"})
    z.a[n] = o.gateway();
  for (auto& [name, ip] : o.hosts) z.a[name] = ip;
  return z;
}

rt::Result<std::unique_ptr<Simulator>> Simulator::Start(SimulatorConfig cfg) {
  if (!cfg.events) return rt::fail(rt::Error("simulator: no events log"));
  std::unique_ptr<Simulator> s(new Simulator());
  s->cfg_ = std::move(cfg);
  auto& c = s->cfg_;
  if (!c.backend) {
    BackendConfig bc;
    bc.kind = c.opts.backend;
    bc.net = c.opts.net;
    bc.server = c.opts.gateway();
    bc.zone = IntranetZone(c.opts);
    bc.tun_name = c.opts.tun_name;
    bc.mtu = c.opts.mtu;
    bc.events = c.events;
    bc.log = c.log;
    auto backend = make_backend(bc);
    if (!backend) return rt::fail(backend.error());
    c.backend = std::move(*backend);
  }
  FamilyEnv env{&c.opts, c.events, c.backend.get(), c.log, c.intercept, c.cert};
  auto family = make_family(c.opts.family, env);
  if (!family) {
    c.backend->stop();
    return rt::fail(family.error());
  }
  s->family_ = std::move(*family);
  auto addrs = s->family_->start();
  if (!addrs) {
    s->family_->stop();
    c.backend->stop();
    s->stopped_ = true;
    return rt::fail(addrs.error());
  }
  s->address_ = addrs->front();
  return s;
}

Simulator::~Simulator() { Stop(); }

rt::Result<std::string> Simulator::Control(std::string_view line) { return family_->command(Command::parse(line)); }

void Simulator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  family_->stop();
  cfg_.backend->stop();
}

}  // namespace tools::gatesim
