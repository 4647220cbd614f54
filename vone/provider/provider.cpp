/*
 * Presents the VONE family to the application: fixed capabilities, form fields, a default profile,
 * and Connect, which turns a profile and secret into a running session. Connect checks the
 * profile, resolves the MTU and network mode, and builds a base::Runner. It then fills a
 * client::Config whose callbacks send captcha pictures to the observer and tunnel results into the
 * runner's status, and starts the client's Run inside the runner's task. The tunnel callback holds
 * a raw runner pointer, relying on the client living within that task.
 */
#include "vone/provider/provider.hpp"

#include <iterator>

#include "pkg/rt/text.hpp"
#include "vone/client/gateway.hpp"
#include "vone/route/route.hpp"
#include "vone/tunnel/transport.hpp"

namespace vone::provider {

namespace client = ::vone::client;

int EnginePrefixLen(const rt::IP& netmask) {
  int bits = ::vone::route::PrefixFor(netmask);
  return bits == 0 ? 32 : bits;
}

core::Capabilities Provider::Capabilities() const {
  // Resume is false, so a dropped session is not resumed through this provider.
  return {.TUN = true, .Userspace = true, .Captcha = true, .Resume = false, .FullTunnel = true};
}

std::vector<core::FieldSpec> Provider::Fields() const {
  return {
      {"insecure", "Skip TLS verification", core::FieldBool, {}, "true"},
      {"tls_backend", "TLS backend", core::FieldChoice,
       std::vector<std::string>(std::begin(::vone::tunnel::BackendChoices), std::end(::vone::tunnel::BackendChoices)), "auto"},
      {"tls_helper", "quillgate path (optional)", core::FieldText, {}, ""},
      {"tun_mode", "Network mode", core::FieldChoice, {"auto", "userspace", "tun"}, "auto"},
      {"mtu", "MTU", core::FieldText, {}, "1300"},
      {"no_configure", "Do not install address/routes/DNS", core::FieldBool, {}, ""},
      {"full_tunnel", "Full tunnel", core::FieldBool, {}, ""},
  };
}

core::Profile Provider::DefaultProfile() const {
  core::Profile p;
  p.Provider = "vone";
  p.Name = "vone";
  // Only these four fields get defaults; full_tunnel, no_configure and tls_helper are absent and
  // read as false or empty.
  p.Fields = {{"insecure", "true"}, {"tls_backend", "auto"}, {"tun_mode", "auto"}, {"mtu", "1300"}};
  return p;
}

rt::Result<std::shared_ptr<core::Session>> Provider::Connect(const rt::Context&, const core::ConnectRequest& req,
                                                             std::shared_ptr<core::Observer> ob) {
  const auto& prof = req.Profile;
  if (auto err = base::CheckGatewayAndAccount(prof)) return rt::fail(err);

  std::string mtu_text = prof.Field("mtu", "");
  // An empty field falls back to the text "1300" before conversion.
  int mtu = base::AtoiOrZero(mtu_text.empty() ? "1300" : mtu_text);
  std::string mode = prof.Field("tun_mode", "");
  // An empty mode means "auto"; the result decides between a TUN device (default name "vone0") and
  // userspace.
  auto [use_tun, dev_name] = base::ResolveTun(mode.empty() ? "auto" : mode, prof.Field("tun_name", ""), "vone0", "linux");

  base::RunnerConfig rc;
  rc.Userspace = !use_tun;
  rc.MTU = mtu;
  rc.Route = core::ParseRouteProxy(&req.Options);
  rc.Proxies = proxies_;
  rc.TaskName = "tw-vone-session";
  auto r = base::Runner::New(ob, std::move(rc));
  // The runner outlives its client: the client lives in the runner's task.
  base::Runner* raw = r.get();

  client::Config cc;
  cc.Server = prof.Gateway;
  cc.User = prof.Account;
  cc.Password = req.Secret;
  cc.Timeout = std::chrono::seconds(30);
  cc.Insecure = prof.BoolField("insecure");
  std::string backend = prof.Field("tls_backend", "");
  cc.TLSBackend = backend.empty() ? "auto" : backend;
  cc.HelperPath = prof.Field("tls_helper", "");
  cc.TunName = use_tun ? dev_name : "";
  cc.MTU = mtu;
  cc.FullTunnel = prof.BoolField("full_tunnel");
  cc.NoConfigure = prof.BoolField("no_configure");
  // The client logs, counts and tears down through the runner, so the runner's lifetime bounds
  // these.
  cc.Logf = r->Logf();
  cc.Counters = r->Counters();
  cc.Teardown = r->TeardownContext();
  // Session identifiers are not passed on to the application.
  cc.OnSession = [](const std::string&) {};
  // The picture is copied into the observer's captcha type; the observer's answer is returned, and
  // the session task waits until it arrives.
  cc.OnCaptcha = [ob](std::span<const uint8_t> picture) {
    return ob->OnCaptcha(core::Captcha{std::vector<uint8_t>(picture.begin(), picture.end())});
  };
  cc.OnTunnel = [raw](const ::vone::tunnel::LoginServerPacket& pkt) -> rt::Error {
    // An address counts only when it is IPv4, not unspecified and not zero.
    bool has_ip = pkt.ClientIP.is4() && !pkt.ClientIP.is_unspecified() && pkt.ClientIP.as4_uint() != 0;
    raw->Update([&](core::Status& st) {
      if (has_ip) st.AssignedIP = rt::IP::v4(pkt.ClientIP.as4()).text();
      // The route count and mode are reported even when no address arrived.
      st.Routes = static_cast<int>(pkt.Routes().size());
      st.NetworkMode = raw->Userspace() ? "userspace" : "tun";
    });
    if (raw->Userspace() && has_ip) {
      base::TunnelAddresses a;
      a.IP = rt::IP::v4(pkt.ClientIP.as4());
      a.PrefixLen = EnginePrefixLen(pkt.Netmask);
      a.DNS = client::UsableIPs(pkt.DNS);
      // Without its proxies a userspace session carries nothing: it ends, saying why,
      // rather than showing "connected".
      if (auto err = raw->StartEngine(a)) return rt::wrap(err, "userspace: the local proxies cannot start");
    }
    // Unchanged states are not reported again, so a reconnect stays silent here.
    raw->SetState(core::StateConnected);
    return {};
  };
  // If the client cannot be built, the runner is disconnected so it does not linger unstarted.
  auto c = client::Client::New(std::move(cc), deps_);
  if (!c) {
    r->Disconnect();
    return rt::fail(c.error());
  }
  std::shared_ptr<client::Client> cl = std::move(*c);
  return r->Start([cl, ch = r->Channel()](base::Runner& run) {
    // A runner without a channel passes no tunnel side to Run.
    auto err = cl->Run(run.Context(), ch ? &ch->TunnelSide() : nullptr);
    // A login the user ended (a captcha question abandoned by Disconnect) is no failure.
    return run.Context().done() ? rt::Error() : err;
  });
}

// Builds the provider on the real gateway dependencies with no local proxies.
std::shared_ptr<core::Provider> New() { return std::make_shared<Provider>(::vone::client::GatewayDeps()); }

}  // namespace vone::provider
