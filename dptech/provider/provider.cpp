#include "dptech/provider/provider.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <thread>

#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/gateway/address.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/store/store.hpp"

namespace dptech::provider {

namespace {

namespace client = ::dptech::client;
namespace sslvpn = ::dptech::sslvpn;

core::State MapState(const std::string& s) {
  if (s == "connected" || s == "connecting" || s == "disconnecting" || s == "error") return s;
  return core::StateDisconnected;
}

// 32 for a mask that is not an IPv4 netmask or has no bits, as a host route.
int PrefixFromMask(const std::string& text) {
  auto ip = rt::IP::parse4(text);
  if (!ip) return 32;
  int n = sslvpn::PrefixLength(ip->as4());
  return n == 0 ? 32 : n;
}

// A number the manager reported; 0 when it did not.
int StatusNumber(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : base::AtoiOrZero(it->second);
}

// The session's body: runs the manager's connect task on the session's task, forwards the
// stack's log, turns the manager's states into the session's as they happen, and joins the
// tunnel to the engine once it is up.
class Body {
 public:
  // Subscribes to the stack's log at once, before the manager accepts the attempt, so that
  // no line of the attempt is missed.
  Body(std::shared_ptr<client::Manager> mgr, base::Runner& r)
      : mgr_(std::move(mgr)), r_(r), sub_(sslvpn::SubscribeLogs()) {}

  rt::Error Run() {
    std::jthread forwarder([this] { ForwardLogs(); });
    // On every way out, before the forwarder is joined: it hands on the lines still queued
    // (the way out's among them), then ends with the queue, before the runner reports the end.
    struct StopForwarding {
      sslvpn::LogSubscription& Sub;
      ~StopForwarding() { Sub.Unsubscribe(); }
    } stop{*sub_};
    rt::Error err = mgr_->Run(r_.Context(), r_.TeardownContext(), [this](const std::string& s) { OnState(s); });
    tunnel_.reset();
    return err;
  }

 private:
  void ForwardLogs() {
    while (auto line = sub_->Lines().recv()) {
      // The stack's lines end in a line feed; an observer's lines carry none.
      std::string_view l = *line;
      if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      if (auto& ob = r_.GetObserver()) ob->OnLog(std::string(l));
    }
  }

  // On the session's task, in the order the manager reaches them.
  void OnState(const std::string& manager_state) {
    core::State state = MapState(manager_state);
    auto st = mgr_->StatusMap();
    Publish(st);
    // "error" and "disconnected" are the runner's to report, once the body has returned.
    if (state == core::StateError || state == core::StateDisconnected) return;
    if (state == core::StateConnecting) {
      // The session starts in "connecting" without telling anyone; the attempt does.
      if (auto& ob = r_.GetObserver()) ob->OnState(state, {});
      return;
    }
    r_.SetState(state);
    if (state == core::StateConnected && r_.Userspace() && !engine_started_) StartUserspace(st);
  }

  void Publish(std::map<std::string, std::string>& st) {
    r_.Update([&](core::Status& s) {
      s.AssignedIP = st["assigned_ip"];
      s.NetworkMode = st["network_mode"];
      s.Routes = StatusNumber(st, "route_count");
      s.Uptime = StatusNumber(st, "connected_seconds");
      if (!st["tun_name"].empty())
        s.Extra["tun_name"] = st["tun_name"];
      else
        s.Extra.erase("tun_name");
    });
    if (auto tunnel = mgr_->CurrentTunnel(); tunnel && tunnel != tunnel_) tunnel_ = tunnel;
  }

  void StartUserspace(std::map<std::string, std::string>& st) {
    auto tunnel = mgr_->CurrentTunnel();
    auto ip = rt::IP::parse(st["assigned_ip"]);
    if (!tunnel || !ip || st["network_mode"] != "userspace") return;
    engine_started_ = true;
    base::TunnelAddresses a;
    a.IP = *ip;
    a.PrefixLen = PrefixFromMask(st["assigned_mask"]);
    if (auto err = tunnel->ServeChannel(r_.Channel())) {
      rt::logf(r_.Logf(), "dptech userspace: {}", err);
      return;
    }
    if (auto err = r_.StartEngine(a)) {
      rt::logf(r_.Logf(), "dptech userspace: {}", err);
      return;
    }
    auto status = r_.Status();
    rt::logf(r_.Logf(), "dptech userspace: SOCKS5 proxy on {}, HTTP proxy on {}", status.Extra["proxy"],
             status.Extra["http_proxy"]);
    if (auto rp = status.Extra.find("route_proxy"); rp != status.Extra.end() && !rp->second.empty())
      rt::logf(r_.Logf(), "dptech userspace: routed proxy on {}", rp->second);
    // A second "connected": the proxies are in the status now.
    if (auto& ob = r_.GetObserver()) ob->OnState(core::StateConnected, {});
  }

  std::shared_ptr<client::Manager> mgr_;
  base::Runner& r_;
  std::unique_ptr<sslvpn::LogSubscription> sub_;
  // Touched on the session's task only.
  std::shared_ptr<sslvpn::Tunnel> tunnel_;
  bool engine_started_ = false;
};

}  // namespace

std::string ConfigFileName(const core::Profile& p, const std::string& host) {
  std::string base = p.ID.empty() ? host + "-" + p.Account : p.ID;
  std::string out;
  for (size_t i = 0; i < base.size();) {
    uint32_t cp = 0;
    size_t n = rt::decode_utf8(base, i, cp);
    if (n == 0) n = 1;
    unsigned char ch = static_cast<unsigned char>(base[i]);
    bool keep = n == 1 && (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.');
    out += keep ? static_cast<char>(ch) : '_';
    i += n;
  }
  if (out.empty()) out = "profile";
  return out + ".ini";
}

core::Capabilities Provider::Capabilities() const {
  return core::Capabilities{.TUN = true, .Userspace = true, .Captcha = false, .Resume = false, .FullTunnel = true};
}

std::vector<core::FieldSpec> Provider::Fields() const {
  return {
      {"tun_mode", "Network mode", core::FieldChoice, {"auto", "userspace", "tun"}, "auto"},
      {"full_tunnel", "Full tunnel (default route)", core::FieldBool, {}, ""},
      // The certificate is checked unless the user says otherwise for this gateway.
      {"insecure", "Skip TLS verification", core::FieldBool, {}, ""},
  };
}

core::Profile Provider::DefaultProfile() const {
  core::Profile p;
  p.Provider = "dptech";
  p.Name = "dptech";
  p.Fields = {{"tun_mode", "auto"}};
  return p;
}

rt::Result<std::shared_ptr<core::Session>> Provider::Connect(const rt::Context&, const core::ConnectRequest& req,
                                                             std::shared_ptr<core::Observer> ob) {
  const auto& prof = req.Profile;
  auto gw = gateway::Parse(prof.Gateway, gateway::PortRule::Required);
  if (!gw) return rt::fail(rt::wrap(gw.error(), "gateway"));
  if (prof.Account.empty()) return rt::fail(rt::Error("account is required"));

  std::string dir = store::Dir() + "/profiles";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return rt::fail(rt::sys_error("mkdir " + dir, errno));
  std::string path = dir + "/" + ConfigFileName(prof, gw->Host);

  std::string mode = prof.Field("tun_mode", "auto");
  std::string tun_name = prof.Field("tun_name", "");
  bool full_tunnel = prof.BoolField("full_tunnel");

  base::RunnerConfig rc;
  rc.Userspace = sslvpn::ResolveTun(mode, tun_name, full_tunnel).TunName.empty();
  rc.MTU = sslvpn::TunnelMTU;
  // The tunnel puts what the gateway sends straight into the channel: its queue is the one.
  rc.InboundQueue = sslvpn::InboundQueuePackets;
  rc.Route = core::ParseRouteProxy(&req.Options);
  rc.Proxies = proxies_;
  rc.TaskName = "tw-dptech";
  auto r = base::Runner::New(std::move(ob), std::move(rc));

  // Every tunnel of the session counts into the session's counters, from its first packet.
  auto deps = deps_;
  deps.StartTunnel = [start = deps_.StartTunnel ? deps_.StartTunnel : client::SystemDeps().StartTunnel,
                      counters = r->Counters()](const rt::Context& ctx,
                                                                           const client::DPTechClient& c,
                                                                           const std::string& name) {
    auto t = start(ctx, c, name);
    if (t && *t) (*t)->CountInto(counters);
    return t;
  };
  auto mgr = std::make_shared<client::Manager>(path, deps);
  client::ConfigUpdate u;
  u.Hostname = gw->Host;
  u.Port = std::to_string(gw->Port);
  u.Account = prof.Account;
  u.ForceLegacy = true;
  u.TunMode = mode;
  u.TunName = tun_name;
  u.FullTunnel = full_tunnel;
  u.Insecure = prof.BoolField("insecure");
  auto cfg = mgr->UpdateConfig(u);
  if (!cfg) {
    r->Disconnect();
    return rt::fail(cfg.error());
  }
  auto body = std::make_shared<Body>(mgr, *r);
  if (auto err = mgr->Connect(*cfg, req.Secret, "gui")) return rt::fail(err);
  return r->Start([body, mgr](base::Runner&) { return body->Run(); });
}

std::shared_ptr<core::Provider> New() { return std::make_shared<Provider>(); }

}  // namespace dptech::provider
