#pragma once
// A scripted VONE gateway for supervisor and adapter tests: a portal and tunnels whose every
// answer the test decides, and a clock and back-off wait that the test moves on, so hours
// of retries run in milliseconds.
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/rt/text.hpp"
#include "vone/client/client.hpp"

namespace testvone {

using Lines = std::vector<std::string>;
using vone::client::Config;
using vone::client::Credentials;

struct CaptchaQuestion {
  std::vector<uint8_t> Picture;
};
struct WrongPassword {};

inline rt::Error CaptchaErr(std::vector<uint8_t> pic) { return rt::Error::typed(CaptchaQuestion{std::move(pic)}, "captcha required"); }
inline rt::Error AuthErr(int ret) { return rt::Error::typed(WrongPassword{}, fmt::format("authentication failed: Ret={}", ret)); }

// What one tunnel session does after its dial.
struct Session {
  rt::Error DialErr;            // the dial fails
  rt::Error HandshakeErr;       // the handshake fails
  rt::Error EndErr;             // how the data phase ends (after Lasts on the clock)
  rt::Duration Lasts{};         // how long the session runs
  vone::tunnel::LoginServerPacket Packet;
  std::vector<device::Packet> Deliver;  // written to the device when the data phase starts
};

struct Gateway {
  std::mutex Mu;
  Lines Events;
  // Each login answers with the front entry (then drops it); success when empty.
  std::deque<rt::Error> LoginAnswers;
  std::deque<Session> Sessions;  // one per dial; when empty the dial waits for the end
  rt::Error LogoutErr;
  rt::TimePoint Now = rt::TimePoint{} + std::chrono::hours(1);
  std::vector<rt::Duration> Waits;
  int Logins = 0;
  // Ends the run after this many waits.
  int StopAfterWaits = 1000;
  std::function<void()> Stop;
  // What the gateway's names resolve to; others are not found.
  std::map<std::string, std::string> Names = {{"vpn.test", "198.18.5.9"}};
  std::string Pin;  // the web client's, last set

  void Note(std::string e) {
    std::lock_guard lk(Mu);
    Events.push_back(std::move(e));
  }
  Lines Take(const std::string& prefix = "") {
    std::lock_guard lk(Mu);
    Lines out;
    for (auto& e : Events)
      if (rt::has_prefix(e, prefix)) out.push_back(e);
    return out;
  }
};

class FakeWeb final : public vone::client::WebClient {
 public:
  explicit FakeWeb(Gateway& g) : g_(g) {}
  rt::Result<std::string> Login(const rt::Context&, const Credentials& c) override {
    g_.Note("login " + c.User + " captcha=" + c.Captcha);
    int n = ++g_.Logins;
    if (!g_.LoginAnswers.empty()) {
      auto err = g_.LoginAnswers.front();
      g_.LoginAnswers.pop_front();
      if (err) return rt::fail(err);
    }
    id_ = "sid-" + std::to_string(n);
    return id_;
  }
  rt::Error Logout(const rt::Context& ctx) override {
    g_.Note(ctx.done() ? "logout on an ended context" : "logout");
    return g_.LogoutErr;
  }
  rt::Error Reopen(const rt::Context&) override {
    g_.Note("reopen");
    return {};
  }
  void ResetCaptcha() override { g_.Note("reset captcha"); }
  std::string SessionID() const override { return id_; }
  std::optional<std::vector<uint8_t>> CaptchaPicture(const rt::Error& err) const override {
    if (auto* q = rt::as<CaptchaQuestion>(err)) return q->Picture;
    return std::nullopt;
  }
  bool IsAuthError(const rt::Error& err) const override { return rt::as<WrongPassword>(err) != nullptr; }
  void PinAddress(std::string entry) override {
    std::lock_guard lk(g_.Mu);
    g_.Pin = std::move(entry);
  }

 private:
  Gateway& g_;
  std::string id_;
};

class FakeTunnel final : public vone::client::Tunnel {
 public:
  FakeTunnel(Gateway& g, Session s) : g_(g), s_(std::move(s)) {}
  rt::Result<vone::tunnel::LoginServerPacket> Handshake(const rt::Context&) override {
    if (s_.HandshakeErr) return rt::fail(s_.HandshakeErr);
    return s_.Packet;
  }
  rt::Error SendHandshakeComplete() override { return {}; }
  rt::Error KeepAliveLoop(const rt::Context& ctx, int mode, rt::Duration interval) override {
    g_.Note(fmt::format("keep-alive mode {} every {}s", mode, std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
    ctx.wait();
    g_.Note("keep-alive ended");
    return ctx.err();
  }
  rt::Error Pump(const rt::Context& ctx, device::Pump& pump) override {
    g_.Note(fmt::format("pump mtu {}", pump.MaxPacket()));
    Link link(*this);
    auto r = pump.Run(ctx, link, nullptr);
    return r ? rt::Error() : r.error();
  }
  rt::Error DiscardFrame() override {
    if (!frames_read_++) g_.Note("hold");
    if (s_.EndErr || closed_) return Run(rt::Context::background());
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return closed_; });
    return rt::ErrClosed;
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    g_.Note("close");
  }

 private:
  // The data phase's link: the scripted packets arrive first, then the session lasts as
  // scripted; what the pump sends is dropped.
  class Link final : public device::Link {
   public:
    explicit Link(FakeTunnel& t) : t_(t) {}
    rt::Error ReadFrames(std::vector<device::FrameView>& out, size_t) override {
      out.clear();
      if (!delivered_) {
        delivered_ = true;
        for (const auto& p : t_.s_.Deliver) out.push_back({device::FrameKind::Packet, 0, 0, p});
        if (!out.empty()) return {};
      }
      t_.g_.Now += t_.s_.Lasts;
      if (t_.s_.EndErr) return t_.s_.EndErr;
      std::unique_lock lk(t_.mu_);
      t_.cv_.wait_for(lk, std::chrono::seconds(10), [&] { return t_.closed_ || link_closed_; });
      return rt::ErrClosed;
    }
    rt::Result<> WritePackets(std::span<const device::Packet>) override { return {}; }
    void Close() override {
      {
        std::lock_guard lk(t_.mu_);
        link_closed_ = true;
      }
      t_.cv_.notify_all();
    }

   private:
    FakeTunnel& t_;
    bool delivered_ = false;
    bool link_closed_ = false;  // t_.mu_
  };

  rt::Error Run(const rt::Context& ctx) {
    g_.Now += s_.Lasts;
    if (s_.EndErr) return s_.EndErr;
    ctx.wait_for(std::chrono::seconds(10));
    return ctx.err();
  }
  Gateway& g_;
  Session s_;
  int frames_read_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

inline vone::client::Deps FakeDeps(Gateway& g) {
  vone::client::Deps d;
  d.NewWebClient = [&g](const Config&, const gateway::Address&) -> rt::Result<std::unique_ptr<vone::client::WebClient>> {
    return std::make_unique<FakeWeb>(g);
  };
  d.Dial = [&g](const rt::Context& ctx, const vone::client::TunnelConfig& tc) -> rt::Result<std::unique_ptr<vone::client::Tunnel>> {
    g.Note(fmt::format("dial {} {}", tc.Gateway.HostPort(), tc.SessionID));
    Session s;
    {
      std::lock_guard lk(g.Mu);
      if (g.Sessions.empty()) {
        s.EndErr = rt::Error();  // lives until the run ends
      } else {
        s = g.Sessions.front();
        g.Sessions.pop_front();
      }
    }
    if (s.DialErr) return rt::fail(s.DialErr);
    (void)ctx;
    return std::make_unique<FakeTunnel>(g, s);
  };
  d.Resolve = [&g](const rt::Context&, gateway::Address& a) -> rt::Result<> {
    if (auto ip = rt::IP::parse(a.Host)) {
      a.IPs = {*ip};
      return {};
    }
    std::lock_guard lk(g.Mu);
    auto it = g.Names.find(a.Host);
    if (it == g.Names.end()) return rt::fail(rt::errorf("gateway: lookup {}: not found", a.Host));
    a.IPs = {*rt::IP::parse(it->second)};
    return {};
  };
  d.Now = [&g] { return g.Now; };
  d.Sleep = [&g](const rt::Context& ctx, rt::Duration dur) {
    g.Waits.push_back(dur);
    g.Note(fmt::format("wait {}s", std::chrono::duration_cast<std::chrono::seconds>(dur).count()));
    if (static_cast<int>(g.Waits.size()) >= g.StopAfterWaits && g.Stop) g.Stop();
    return !ctx.done();
  };
  return d;
}

// A tunnel whose data phase ends with err after `lasts` on the gateway's clock.
inline Session Fails(rt::Error err, rt::Duration lasts = std::chrono::seconds(1)) {
  Session s;
  s.EndErr = std::move(err);
  s.Lasts = lasts;
  return s;
}

}  // namespace testvone
