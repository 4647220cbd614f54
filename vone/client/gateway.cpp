/*
 * Adapts the portal's protocol client and the tunnel connection to the supervisor's WebClient and
 * Tunnel interfaces. GatewayDeps fills only NewWebClient and Dial, and Client::New supplies
 * defaults for the rest. Each adapter forwards its calls one to one and turns results that carry a
 * value into a plain rt::Error, dropping the value. The portal adapter recognises captcha
 * questions and refused logins by their error type.
 */
#include "vone/client/gateway.hpp"

#include "vone/protocol/client.hpp"
#include "vone/protocol/errors.hpp"
#include "vone/tunnel/conn.hpp"

namespace vone::client {
namespace {

class PortalClient : public WebClient {
 public:
  explicit PortalClient(std::unique_ptr<protocol::Client> c) : c_(std::move(c)) {}

  // Idle connections are closed whether or not the login succeeded, and only the identifier is
  // taken from the session record.
  rt::Result<std::string> Login(const rt::Context& ctx, const Credentials& creds) override {
    auto s = c_->Login(ctx, protocol::Credentials{creds.User, creds.Password, creds.Captcha, creds.SecCode});
    // Nothing more goes over the web until a reopen, a re-login or the logout: the session
    // does not keep the web library mapped meanwhile.
    c_->CloseIdleConnections();
    if (!s) return rt::fail(s.error());
    return s->SessionID;
  }
  rt::Error Logout(const rt::Context& ctx) override { return c_->Logout(ctx); }
  // Idle connections are dropped even when the reopen fails, and that error is then returned
  // unchanged.
  rt::Error Reopen(const rt::Context& ctx) override {
    auto err = c_->Reopen(ctx);
    c_->CloseIdleConnections();
    return err;
  }
  void ResetCaptcha() override { c_->ResetCaptcha(); }
  std::string SessionID() const override { return c_->SessionID(); }
  // The question is found with rt::as, and its picture bytes are copied out so the caller owns
  // them.
  std::optional<std::vector<uint8_t>> CaptchaPicture(const rt::Error& err) const override {
    const auto* q = rt::as<protocol::CaptchaRequiredError>(err);
    if (q == nullptr) return std::nullopt;
    return std::vector<uint8_t>(q->Image.begin(), q->Image.end());
  }
  bool IsAuthError(const rt::Error& err) const override { return rt::as<protocol::AuthError>(err) != nullptr; }
  void PinAddress(std::string entry) override { c_->PinAddress(std::move(entry)); }

 private:
  std::unique_ptr<protocol::Client> c_;
};

// SendHandshakeComplete, RunData and ReadFrame report success as an empty error; the frame
// ReadFrame returns is dropped, which is what DiscardFrame promises.
class TunnelConn : public Tunnel {
 public:
  explicit TunnelConn(std::unique_ptr<tunnel::Conn> c) : c_(std::move(c)) {}

  rt::Result<tunnel::LoginServerPacket> Handshake(const rt::Context& ctx) override { return c_->Handshake(ctx); }
  rt::Error SendHandshakeComplete() override {
    auto r = c_->SendHandshakeComplete();
    return r ? rt::Error() : r.error();
  }
  rt::Error KeepAliveLoop(const rt::Context& ctx, int mode, rt::Duration interval) override {
    return c_->KeepAliveLoop(ctx, mode, interval);
  }
  rt::Error Pump(const rt::Context& ctx, device::Pump& pump) override {
    auto r = c_->RunData(ctx, pump);
    return r ? rt::Error() : r.error();
  }
  rt::Error DiscardFrame() override {
    auto f = c_->ReadFrame();
    return f ? rt::Error() : f.error();
  }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<tunnel::Conn> c_;
};

}  // namespace

// Settings are copied field by field into the tunnel's own config. Any Variant other than 1 dials
// the standard layout, which matches ParseVariant's two values.
Deps GatewayDeps() {
  Deps d;
  d.NewWebClient = [](const Config& cfg, const gateway::Address& gw) -> rt::Result<std::unique_ptr<WebClient>> {
    auto c = protocol::Client::New(gw, cfg.Insecure, cfg.Timeout, cfg.Logf);
    if (!c) return rt::fail(c.error());
    return std::make_unique<PortalClient>(std::move(*c));
  };
  d.Dial = [](const rt::Context& ctx, const TunnelConfig& tc) -> rt::Result<std::unique_ptr<Tunnel>> {
    tunnel::Config cfg;
    cfg.Gateway = tc.Gateway;
    cfg.ServerName = tc.ServerName;
    cfg.Insecure = tc.Insecure;
    cfg.TLSBackend = tc.TLSBackend;
    cfg.HelperPath = tc.HelperPath;
    cfg.SessionID = tc.SessionID;
    cfg.ClientIP = tc.ClientIP;
    cfg.Variant = tc.Variant == 1 ? tunnel::LoginRequestVariant::Alt : tunnel::LoginRequestVariant::Standard;
    cfg.SkipConnect = tc.SkipConnect;
    cfg.Timeout = tc.Timeout;
    cfg.Logf = tc.Logf;
    auto c = tunnel::Dial(ctx, std::move(cfg));
    if (!c) return rt::fail(c.error());
    return std::make_unique<TunnelConn>(std::move(*c));
  };
  return d;
}

}  // namespace vone::client
