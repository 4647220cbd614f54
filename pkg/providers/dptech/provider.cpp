#include "pkg/providers/dptech/provider.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/log.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/store/store.hpp"

namespace providers::dptech {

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

// The session's body: forwards the stack's log, polls the manager, joins the tunnel to the
// engine once it is up, and on Disconnect waits (bounded) for the logout.
class Body {
 public:
  // Subscribes to the stack's log at once, before the manager starts, so that no line of
  // the attempt is missed.
  Body(std::shared_ptr<client::Manager> mgr, base::Runner& r)
      : mgr_(std::move(mgr)), r_(r), sub_(sslvpn::SubscribeLogs()) {}

  rt::Error Run() {
    auto [local, cancel_local] = r_.Context().with_cancel();
    // Lines logged from the start of the attempt on; ends with the body.
    auto [logs_ctx, stop_logs] = rt::Context::background().with_cancel();
    std::jthread forwarder([this, lctx = logs_ctx] { ForwardLogs(lctx); });
    rt::Error result = Poll(local);
    cancel_local();
    stop_logs();
    forwarder.join();
    return result;
  }

 private:
  void ForwardLogs(const rt::Context& ctx) {
    while (auto line = sub_->Lines().recv(ctx)) {
      if (auto& ob = r_.GetObserver()) ob->OnLog(*line);
    }
    sub_->Unsubscribe();
  }

  rt::Error Poll(const rt::Context& local) {
    std::optional<rt::TimePoint> finish_by;
    bool first = true;
    for (;;) {
      bool ended = !rt::sleep(local, StatusPollInterval);
      if (ended && !finish_by) {
        // Disconnect: the manager logs out on its own task; the session ends when it is
        // done, or after the finish timeout at the latest.
        mgr_->DisconnectAsync();
        finish_by = rt::Clock::now() + FinishTimeout;
      }
      auto st = mgr_->StatusMap();
      core::State state = MapState(st["state"]);
      Publish(st);
      if (state == core::StateError) return rt::Error(st["error"]);
      if (finish_by) {
        if (state == core::StateDisconnected || rt::Clock::now() >= *finish_by) return {};
        if (state == core::StateDisconnecting) r_.SetState(state);
        std::this_thread::sleep_for(StatusPollInterval / 5);
        continue;
      }
      if (state == core::StateDisconnected) return {};
      // The session starts in "connecting" without telling anyone; the first poll does.
      if (std::exchange(first, false) && state == core::StateConnecting) {
        if (auto& ob = r_.GetObserver()) ob->OnState(state, {});
      }
      r_.SetState(state);
      if (state == core::StateConnected && r_.Userspace() && !engine_started_) StartUserspace(st);
    }
  }

  void Publish(std::map<std::string, std::string>& st) {
    auto tunnel = mgr_->CurrentTunnel();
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
    if (tunnel) {
      // The counters the tunnel keeps; the last ones stay after it has gone.
      auto c = tunnel->Counters();
      r_.SetStats({c.TxPackets, c.TxBytes, c.RxPackets, c.RxBytes, true});
    }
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
  auto gw = sslvpn::ParseGateway(prof.Gateway);
  if (!gw) return rt::fail(rt::wrap(gw.error(), "gateway"));
  if (prof.Account.empty()) return rt::fail(rt::Error("account is required"));

  std::string dir = store::Dir() + "/profiles";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return rt::fail(rt::sys_error("mkdir " + dir, errno));
  std::string path = dir + "/" + ConfigFileName(prof, gw->Host);

  std::string mode = prof.Field("tun_mode", "auto");
  std::string tun_name = prof.Field("tun_name", "");
  bool full_tunnel = prof.BoolField("full_tunnel");

  auto mgr = std::make_shared<client::Manager>(path, deps_);
  client::ConfigUpdate u;
  u.Hostname = gw->Host;
  u.Port = gw->Port;
  u.Account = prof.Account;
  u.ForceLegacy = true;
  u.TunMode = mode;
  u.TunName = tun_name;
  u.FullTunnel = full_tunnel;
  u.Insecure = prof.BoolField("insecure");
  auto cfg = mgr->UpdateConfig(u);
  if (!cfg) return rt::fail(cfg.error());

  base::RunnerConfig rc;
  rc.Userspace = sslvpn::ResolveTun(mode, tun_name, full_tunnel).TunName.empty();
  rc.MTU = sslvpn::TunnelMTU;
  // The tunnel puts what the gateway sends straight into the channel: its queue is the one.
  rc.InboundQueue = sslvpn::InboundQueuePackets;
  rc.Route = core::ParseRouteProxy(&req.Options);
  rc.Proxies = proxies_;
  rc.TaskName = "tw-dptech";
  auto r = base::Runner::New(std::move(ob), std::move(rc));
  auto body = std::make_shared<Body>(mgr, *r);
  if (auto err = mgr->Connect(*cfg, req.Secret, "gui")) return rt::fail(err);
  return r->Start([body, mgr](base::Runner&) { return body->Run(); });
}

std::shared_ptr<core::Provider> New() { return std::make_shared<Provider>(); }

}  // namespace providers::dptech
