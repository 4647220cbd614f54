#include "pkg/providers/h3c/provider.hpp"

#include <charconv>
#include <thread>

#include "h3c/client/client.hpp"
#include "pkg/device/channel.hpp"
#include "pkg/providers/base/session.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/userspace/engine.hpp"

namespace providers::h3c {

namespace {

namespace client = ::h3c::client;

// A decimal field; anything else reads as 0, as the client then applies its defaults.
int atoiOrZero(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

class Session : public base::Session {
 public:
  Session(std::function<void()> cancel, std::shared_ptr<core::Observer> ob) : base::Session(std::move(cancel), std::move(ob)) {}

  ~Session() override {
    Disconnect();
    // A caller that drops the session from inside an observer call runs on the task itself.
    if (task_.joinable()) {
      if (task_.get_id() == std::this_thread::get_id())
        task_.detach();
      else
        task_.join();
    }
  }

  void onParams(const client::Params& p) {
    Update([&](core::Status& st) {
      if (p.IP) st.AssignedIP = p.IP->String();
      st.Routes = static_cast<int>(p.Routes.size());
      st.NetworkMode = userspace_ ? "userspace" : "tun";
    });
    if (userspace_ && p.IP) startEngine(p);
    SetState(core::StateConnected);
  }

  void startEngine(const client::Params& p) {
    std::lock_guard lk(engineMu_);
    if (engine_ || engineFinished_) return;
    userspace::Config ec;
    ec.Device = channel_;
    if (p.IP->Is4()) {
      auto a = p.IP->As4();  // by value: copy from one array, not two temporaries
      ec.IP.assign(a.begin(), a.end());
    } else {
      const auto& a = p.IP->As16();
      ec.IP.assign(a.begin(), a.end());
    }
    ec.PrefixLen = p.PrefixLen;
    ec.MTU = mtu_;
    ec.SOCKSAddr = "127.0.0.1:1080";
    ec.HTTPAddr = "127.0.0.1:8080";
    if (route_.Enabled) ec.RouteAddr = rt::trim(route_.Addr);
    ec.RouteMatch = route_.MatchList();
    ec.RouteFallback = route_.Fallback;
    for (auto& d : p.DNS) {
      if (d.Is4()) {
        auto a = d.As4();
        ec.DNS.emplace_back(a.begin(), a.end());
      } else {
        ec.DNS.emplace_back(d.As16().begin(), d.As16().end());
      }
    }
    ec.Logf = logf_;
    auto e = userspace::Engine::New(std::move(ec));
    if (!e) {
      rt::logf(logf_, "userspace: {}", e.error().message());
      return;
    }
    if (auto err = (*e)->Start(ctx_); err) {
      rt::logf(logf_, "userspace: {}", err.message());
      (*e)->Close();
      return;
    }
    engine_ = std::move(*e);
    Update([&](core::Status& st) {
      st.Extra["proxy"] = engine_->SOCKSAddr();
      st.Extra["http_proxy"] = engine_->HTTPAddr();
      if (auto r = engine_->RouteAddr(); !r.empty()) st.Extra["route_proxy"] = r;
    });
  }

  void closeEngine() {
    std::lock_guard lk(engineMu_);
    engineFinished_ = true;
    if (engine_) {
      engine_->Close();
      engine_.reset();
    }
  }

  rt::Context ctx_ = rt::Context::background();
  bool userspace_ = false;
  int mtu_ = 0;
  core::RouteProxy route_;
  rt::Logf logf_;
  std::shared_ptr<device::Channel> channel_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<::h3c::svpn::pump::ChannelDevice> chDev_;
  rt::CancelRegistration closeChannel_;
  std::mutex engineMu_;
  std::unique_ptr<userspace::Engine> engine_;
  bool engineFinished_ = false;
  std::jthread task_;
};

}  // namespace

core::Capabilities Provider::Capabilities() const { return {true, true, false, false, true}; }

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
  p.Fields = {{"insecure", "true"}, {"tun_mode", "auto"}, {"mtu", "1400"}};
  return p;
}

rt::Result<std::shared_ptr<core::Session>> Provider::Connect(const rt::Context&, const core::ConnectRequest& req,
                                                             std::shared_ptr<core::Observer> ob) {
  const auto& prof = req.Profile;
  if (rt::trim(prof.Gateway).empty() || rt::trim(prof.Account).empty())
    return rt::fail(rt::Error("gateway and account are required"));

  auto fieldOr = [&](const char* key, const char* def) {
    auto it = prof.Fields.find(key);
    return it == prof.Fields.end() || it->second.empty() ? std::string(def) : it->second;
  };
  int mtu = atoiOrZero(fieldOr("mtu", "1400"));
  int hsVersion = atoiOrZero(fieldOr("handshake_version", "1"));
  std::string mode = fieldOr("tun_mode", "auto");
  std::string tunName = prof.Field("tun_name", "");
  std::string mac = prof.Field("mac", "");
  bool insecure = prof.BoolField("insecure");
  bool noRoutes = prof.BoolField("no_routes");
  bool fullTunnel = prof.BoolField("full_tunnel");

  auto [useTun, devName] = base::ResolveTun(mode, tunName, "inode0", "linux");

  // The session outlives this call, so its context does not derive from the caller's.
  auto [sctx, cancel] = rt::Context::background().with_cancel();
  auto s = std::make_shared<Session>(cancel, ob);
  s->ctx_ = sctx;
  s->userspace_ = !useTun;
  s->mtu_ = mtu;
  std::weak_ptr<core::Observer> wob = ob;
  s->logf_ = [wob](const std::string& line) {
    if (auto o = wob.lock()) o->OnLog(line);
  };
  if (!useTun) {
    s->channel_ = std::make_shared<device::Channel>(256, 256);
    s->SetDevice(s->channel_);
    s->chDev_ = std::make_unique<::h3c::svpn::pump::ChannelDevice>(*s->channel_);
    s->closeChannel_ = sctx.on_cancel([ch = s->channel_] { ch->Close(); });
  }
  s->route_ = core::ParseRouteProxy(&req.Options);

  client::Config cc;
  cc.Server = prof.Gateway;
  cc.User = prof.Account;
  cc.Password = req.Secret;
  cc.MAC = mac;
  cc.Language = "CN";
  cc.Insecure = insecure;
  cc.Timeout = std::chrono::seconds(30);
  cc.TunName = useTun ? devName : "";
  cc.MTU = mtu;
  cc.NoRoutes = noRoutes;
  cc.FullTunnel = fullTunnel;
  cc.HandshakeVersion = hsVersion;
  cc.ReauthInterval = std::chrono::seconds(5);
  cc.ReauthTimes = 3;
  cc.Logf = s->logf_;
  cc.OnSession = [](const ::h3c::svpn::control::Session&) {};
  Session* raw = s.get();
  cc.OnParams = [raw](const client::Params& p) { raw->onParams(p); };
  auto c = client::Client::New(std::move(cc));
  if (!c) {
    cancel();
    return rt::fail(c.error());
  }
  s->client_ = std::move(*c);

  s->task_ = std::jthread([raw] {
    auto [stats, err] = raw->client_->Run(raw->ctx_, raw->chDev_.get());
    raw->SetStats({stats.TxPackets, stats.TxBytes, stats.RxPackets, stats.RxBytes, true});
    raw->closeEngine();
    if (raw->channel_) raw->channel_->Close();
    if (err)
      raw->SetState(core::StateError, err);
    else
      raw->SetState(core::StateDisconnected);
  });
  return std::shared_ptr<core::Session>(s);
}

std::shared_ptr<core::Provider> New() { return std::make_shared<Provider>(); }

}  // namespace providers::h3c
