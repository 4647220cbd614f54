/*
 * Starts a simulated gateway in order. It uses the config's backend or builds one from the
 * options, then makes the family over that backend, then starts the family's listeners. A failure
 * at any step stops what had already started. Stop later ends the family first and then the
 * backend, only once.
 */
#include "tools/gatesim/simulator.hpp"

namespace tools::gatesim {

DnsZone IntranetZone(const Options& o) {
  DnsZone z;
  // The four fixed names resolve to the gateway's address; the --host entries are written
  // afterwards, so a --host with one of these names replaces it.
  for (auto* n : {"intranet.demo", "www.intranet.demo", "files.intranet.demo", "gateway.intranet.demo"})
    z.A[n] = o.GetGateway();
  for (auto& [name, ip] : o.Hosts) z.A[name] = ip;
  return z;
}

rt::Result<std::unique_ptr<Simulator>> Simulator::Start(SimulatorConfig cfg) {
  if (!cfg.Events) return rt::fail(rt::Error("simulator: no events log"));
  std::unique_ptr<Simulator> s(new Simulator());
  s->cfg_ = std::move(cfg);
  auto& c = s->cfg_;
  if (!c.Backend) {
    BackendConfig bc;
    bc.Kind = c.Opts.Backend;
    bc.Net = c.Opts.Net;
    bc.Server = c.Opts.GetGateway();
    bc.Zone = IntranetZone(c.Opts);
    bc.TunName = c.Opts.TunName;
    bc.Mtu = c.Opts.Mtu;
    bc.Events = c.Events;
    bc.Log = c.Log;
    auto backend = MakeBackend(bc);
    if (!backend) return rt::fail(backend.error());
    c.Backend = std::move(*backend);
  }
  FamilyEnv env{&c.Opts, c.Events, c.Backend.get(), c.Log, c.Intercept, c.Cert};
  auto family = MakeFamily(c.Opts.Family, env);
  if (!family) {
    c.Backend->Stop();
    return rt::fail(family.error());
  }
  s->family_ = std::move(*family);
  auto addrs = s->family_->Start();
  if (!addrs) {
    s->family_->Stop();
    c.Backend->Stop();
    // Marks the simulator stopped so that its destructor does not stop the family and backend
    // again.
    s->stopped_ = true;
    return rt::fail(addrs.error());
  }
  // The first address the family's Start returns becomes the address main prints.
  s->address_ = addrs->front();
  return s;
}

Simulator::~Simulator() { Stop(); }

rt::Result<std::string> Simulator::Control(std::string_view line) { return family_->GetCommand(Command::parse(line)); }

void Simulator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // A start that failed half-way has no family, or not even a backend.
  if (family_) family_->Stop();
  if (cfg_.Backend) cfg_.Backend->Stop();
}

}  // namespace tools::gatesim
