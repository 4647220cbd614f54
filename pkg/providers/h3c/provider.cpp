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

// The observer a session is currently calling on this thread, if any.
thread_local const core::Observer* tlCalling = nullptr;

// Passes every call on to the caller's observer and marks the thread for its duration. A
// caller that drops its session from inside a callback runs on one of the session's own
// threads, and the session must then not wait for its task (that would wait for itself).
class MarkingObserver : public core::Observer {
 public:
  explicit MarkingObserver(std::shared_ptr<core::Observer> inner) : inner_(std::move(inner)) {}

  rt::Result<std::string> OnCaptcha(const core::Captcha& c) override {
    Mark m(this);
    if (!inner_) return rt::fail(rt::Error("no observer to answer the captcha"));
    return inner_->OnCaptcha(c);
  }
  void OnLog(const std::string& line) override {
    Mark m(this);
    if (inner_) inner_->OnLog(line);
  }
  void OnState(const core::State& state, const rt::Error& err) override {
    Mark m(this);
    if (inner_) inner_->OnState(state, err);
  }
  bool callingHere() const { return tlCalling == this; }

 private:
  struct Mark {
    const core::Observer* prev;
    explicit Mark(const core::Observer* o) : prev(tlCalling) { tlCalling = o; }
    ~Mark() { tlCalling = prev; }
  };
  std::shared_ptr<core::Observer> inner_;
};

// Everything one connection needs. Its task holds a reference, so it outlives the caller's
// handle for as long as the task runs.
class Conn : public base::Session {
 public:
  Conn(std::function<void()> cancel, std::shared_ptr<MarkingObserver> ob)
      : base::Session(std::move(cancel), ob), marker_(std::move(ob)) {}

  ~Conn() override {
    if (!task_.joinable()) return;
    // The task held the last reference (the handle was dropped inside a callback): this is
    // the task's own final step, and a thread cannot join itself.
    if (task_.get_id() == std::this_thread::get_id())
      task_.detach();
    else
      task_.join();
  }

  void start(const std::shared_ptr<Conn>& self) {
    task_ = std::jthread([self] { self->run(); });
  }

  // Waits for the task unless called from inside one of this session's observer calls.
  void finish() {
    if (marker_->callingHere() || !task_.joinable() || task_.get_id() == std::this_thread::get_id()) return;
    task_.join();
  }

  void run() {
    auto [stats, err] = client_->Run(ctx_, chDev_.get());
    SetStats({stats.TxPackets, stats.TxBytes, stats.RxPackets, stats.RxBytes, true});
    closeEngine();
    if (channel_) channel_->Close();
    if (err)
      SetState(core::StateError, err);
    else
      SetState(core::StateDisconnected);
  }

  // After every successful handshake, on the supervisor's task.
  void onParams(const client::Params& p) {
    Update([&](core::Status& st) {
      if (p.IP) st.AssignedIP = p.IP->text();
      st.Routes = static_cast<int>(p.Routes.size());
      st.NetworkMode = userspace_ ? "userspace" : "tun";
    });
    if (userspace_ && p.IP) startEngine(p);
    // Unchanged states are not reported again, so a reconnect stays silent here.
    SetState(core::StateConnected);
  }

  void startEngine(const client::Params& p) {
    std::lock_guard lk(engineMu_);
    // The first address stays: the engine is not rebuilt when a reconnect brings another.
    if (engine_ || engineClosed_) return;
    userspace::Config ec;
    ec.Device = channel_;
    ec.IP = p.IP;
    ec.PrefixLen = p.PrefixLen;
    ec.MTU = mtu_;
    ec.SOCKSAddr = proxies_.SOCKS;
    ec.HTTPAddr = proxies_.HTTP;
    ec.RouteAddr = route_.ListenAddr();
    ec.RouteMatch = route_.MatchList();
    ec.RouteFallback = route_.Fallback;
    ec.DNS = p.DNS;
    ec.Logf = logf_;
    auto e = userspace::Engine::New(std::move(ec));
    if (!e) {
      rt::logf(logf_, "userspace: {}", e.error());
      return;
    }
    if (auto err = (*e)->Start(ctx_); err) {
      rt::logf(logf_, "userspace: {}", err);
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
    engineClosed_ = true;
    if (engine_) {
      engine_->Close();
      engine_.reset();
    }
  }

  // Set up by Connect before the task starts; read-only afterwards.
  rt::Context ctx_ = rt::Context::background();
  bool userspace_ = false;
  int mtu_ = 0;
  core::RouteProxy route_;
  LocalProxies proxies_;
  rt::Logf logf_;
  std::shared_ptr<device::Channel> channel_;
  std::unique_ptr<::h3c::svpn::pump::ChannelDevice> chDev_;
  rt::CancelRegistration closeChannel_;
  std::unique_ptr<client::Client> client_;

 private:
  std::shared_ptr<MarkingObserver> marker_;
  // The engine is made in the supervisor's task and closed at the end of the connection
  // task; the lock keeps the two apart, and no engine is made after the close.
  std::mutex engineMu_;
  std::unique_ptr<userspace::Engine> engine_;
  bool engineClosed_ = false;
  std::jthread task_;
};

// What the caller holds. Dropping it ends the session.
class Handle : public core::Session {
 public:
  explicit Handle(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~Handle() override {
    c_->Disconnect();
    c_->finish();
  }
  void Disconnect() override { c_->Disconnect(); }
  core::Stats Stats() const override { return c_->Stats(); }
  core::Status Status() const override { return c_->Status(); }

 private:
  std::shared_ptr<Conn> c_;
};

}  // namespace

int atoiOrZero(const std::string& s) {
  std::string_view v = s;
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return out;
}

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
  p.Fields = {{"insecure", "true"}, {"tun_mode", "auto"}, {"mtu", "1400"}};
  return p;
}

rt::Result<std::shared_ptr<core::Session>> Provider::Connect(const rt::Context&, const core::ConnectRequest& req,
                                                             std::shared_ptr<core::Observer> ob) {
  const auto& prof = req.Profile;
  if (rt::trim(prof.Gateway).empty() || rt::trim(prof.Account).empty())
    return rt::fail(rt::Error("gateway and account are required"));

  int mtu = atoiOrZero(prof.Field("mtu", "1400"));
  int hsVersion = atoiOrZero(prof.Field("handshake_version", "1"));
  std::string mode = prof.Field("tun_mode", "auto");
  std::string tunName = prof.Field("tun_name", "");
  std::string mac = prof.Field("mac", "");
  bool insecure = prof.BoolField("insecure");
  bool noRoutes = prof.BoolField("no_routes");
  bool fullTunnel = prof.BoolField("full_tunnel");

  auto [useTun, devName] = base::ResolveTun(mode, tunName, "inode0", "linux");

  // The session outlives this call, so its context does not derive from the caller's.
  auto [sctx, cancel] = rt::Context::background().with_cancel();
  auto marker = std::make_shared<MarkingObserver>(std::move(ob));
  auto s = std::make_shared<Conn>(cancel, marker);
  s->ctx_ = sctx;
  s->userspace_ = !useTun;
  s->mtu_ = mtu;
  s->proxies_ = proxies_;
  s->logf_ = [marker](const std::string& line) { marker->OnLog(line); };
  if (!useTun) {
    s->channel_ = std::make_shared<device::Channel>(256, 256);
    s->SetDevice(s->channel_);
    s->chDev_ = std::make_unique<::h3c::svpn::pump::ChannelDevice>(*s->channel_);
    // Ending the session wakes everything that waits on the channel.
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
  // The task owns a reference, and the callback only runs inside the task.
  Conn* raw = s.get();
  cc.OnParams = [raw](const client::Params& p) { raw->onParams(p); };
  auto c = client::Client::New(std::move(cc));
  if (!c) {
    cancel();
    return rt::fail(c.error());
  }
  s->client_ = std::move(*c);
  s->start(s);
  return std::shared_ptr<core::Session>(std::make_shared<Handle>(std::move(s)));
}

std::shared_ptr<core::Provider> New() { return std::make_shared<Provider>(); }

}  // namespace providers::h3c
