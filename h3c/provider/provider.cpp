/*
 * Adapts the client to the application's provider interface: it describes the capabilities and
 * profile fields, and Connect turns a profile into a runner and a client configuration. Connect
 * returns as soon as the runner's task has started, and that task runs the client under the
 * runner's context. In userspace mode the client works over the runner's channel; in TUN mode it
 * opens a named device. OnParams feeds each handshake result back into the runner's status, its
 * userspace engine and its state.
 */
#include "h3c/provider/provider.hpp"

#include "h3c/client/client.hpp"
#include "pkg/providers/base/runner.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::provider {

namespace {

namespace client = ::h3c::client;

// Requires p.IP to be set, since it is dereferenced here; the caller checks this before calling.
base::TunnelAddresses EngineAddresses(const client::Params& p) {
  base::TunnelAddresses a;
  a.IP = *p.IP;
  a.PrefixLen = p.PrefixLen;
  a.DNS = p.DNS;
  return a;
}

}  // namespace

core::Capabilities Provider::Capabilities() const {
  core::Capabilities c;
  c.TUN = true;
  c.Userspace = true;
  c.Captcha = false;
  c.Resume = false;
  c.FullTunnel = true;
  return c;
}

std::vector<core::FieldSpec> Provider::Fields() const {
  return {
      {"insecure", "Skip TLS verification", core::FieldBool, {}, "true"},
      {"mac", "Client MAC (optional)", core::FieldText, {}, ""},
      {"handshake_version", "NET_EXTEND version", core::FieldChoice, {"1", "0"}, "1"},
      {"tun_mode", "Network mode", core::FieldChoice, {"auto", "userspace", "tun"}, "auto"},
      {"mtu", "MTU", core::FieldText, {}, "1400"},
      {"no_routes", "Do not install routes/DNS", core::FieldBool, {}, ""},
      {"full_tunnel", "Full tunnel", core::FieldBool, {}, ""},
  };
}

core::Profile Provider::DefaultProfile() const {
  core::Profile p;
  p.Provider = "h3c";
  p.Name = "h3c";
  // The stored defaults match the field defaults that Fields lists and that Connect falls back to.
  p.Fields = {{"insecure", "true"}, {"tun_mode", "auto"}, {"mtu", "1400"}};
  return p;
}

rt::Result<std::shared_ptr<core::Session>> Provider::Connect(const rt::Context&, const core::ConnectRequest& req,
                                                             std::shared_ptr<core::Observer> ob) {
  const auto& prof = req.Profile;
  if (auto err = base::CheckGatewayAndAccount(prof)) return rt::fail(err);

  // Where AtoiOrZero yields 0, the client falls back to its defaults: the TUN's default MTU, and
  // handshake version 1.
  int mtu = AtoiOrZero(prof.Field("mtu", "1400"));
  int hs_version = AtoiOrZero(prof.Field("handshake_version", "1"));
  std::string mode = prof.Field("tun_mode", "auto");
  std::string tun_name = prof.Field("tun_name", "");
  std::string mac = prof.Field("mac", "");
  bool insecure = prof.BoolField("insecure");
  bool no_routes = prof.BoolField("no_routes");
  bool full_tunnel = prof.BoolField("full_tunnel");

  auto [use_tun, dev_name] = base::ResolveTun(mode, tun_name, "inode0", "linux");

  base::RunnerConfig rc;
  // Without a TUN the runner works in userspace, and its channel is passed to the client as the
  // Device in Start below.
  rc.Userspace = !use_tun;
  rc.MTU = mtu;
  rc.Route = core::ParseRouteProxy(&req.Options);
  rc.Proxies = proxies_;
  rc.TaskName = "tw-h3c-session";
  auto r = base::Runner::New(std::move(ob), std::move(rc));
  // The engine's TCP keeps what the channel has no room for, so the pump, with no tunnel
  // and a full queue, leaves the channel full instead of dropping the engine's packets.
  if (const auto& ch = r->Channel()) ch->SetHoldsBack(true);

  client::Config cc;
  cc.Server = prof.Gateway;
  cc.User = prof.Account;
  cc.Password = req.Secret;
  cc.MAC = mac;
  cc.Language = "CN";
  cc.Insecure = insecure;
  cc.Timeout = std::chrono::seconds(30);
  // An empty TunName sends the client down the Device path, which Start fills in from the runner's
  // channel.
  cc.TunName = use_tun ? dev_name : "";
  cc.MTU = mtu;
  cc.NoRoutes = no_routes;
  cc.FullTunnel = full_tunnel;
  cc.HandshakeVersion = hs_version;
  cc.ReauthInterval = std::chrono::seconds(5);
  cc.ReauthTimes = 3;
  cc.Logf = r->Logf();
  // The final logout runs under the runner's teardown context, so it can still happen after the
  // session's own context has ended.
  cc.Teardown = r->TeardownContext();
  cc.OnSession = [](const ::h3c::svpn::control::Session&) {};
  // Sharing the runner's counters means the traffic the session pumps is counted where the runner
  // reads it.
  cc.Counters = r->Counters();
  // The runner outlives its client: the client lives in the runner's task.
  base::Runner* raw = r.get();
  // Runs after every handshake, reconnects included: it updates the status, starts the userspace
  // engine when an address was assigned, and reports the connected state.
  cc.OnParams = [raw](const client::Params& p) {
    raw->Update([&](core::Status& st) {
      if (p.IP) st.AssignedIP = p.IP->text();
      st.Routes = static_cast<int>(p.Routes.size());
      st.NetworkMode = raw->Userspace() ? "userspace" : "tun";
    });
    // A failure to start the engine is only logged, and the state still becomes connected.
    if (p.IP) {
      if (auto err = raw->StartEngine(EngineAddresses(p)); err) rt::logf(raw->Logf(), "userspace: {}", err);
    }
    // Unchanged states are not reported again, so a reconnect stays silent here.
    raw->SetState(core::StateConnected);
  };
  auto c = client::Client::New(std::move(cc));
  if (!c) return rt::fail(c.error());

  // The client moves into a shared_ptr held by the task's closure, so it lives as long as the
  // task; a null channel means TUN mode, and the client gets a null Device.
  return r->Start([c = std::shared_ptr<client::Client>(std::move(*c)), ch = r->Channel()](base::Runner& run) {
    auto r = c->Run(run.Context(), ch ? &ch->TunnelSide() : nullptr);
    // A run that returns success, including one ended by a disconnect, is reported as no error.
    return r ? rt::Error() : r.error();
  });
}

std::shared_ptr<core::Provider> New() { return std::make_shared<Provider>(); }

}  // namespace h3c::provider
