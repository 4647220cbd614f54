#pragma once
// The HTTPS conversation with the gateway that precedes the tunnel: index probe, gateway
// information, XML login (yielding the svpnginfo cookie) and logout.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/gateway/address.hpp"
#include "pkg/https/client.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"

namespace h3c::svpn::control {

// What the gateway says it supports.
struct GatewayInfo {
  bool SupportPassword = false;
  bool SupportCert = false;
  bool SupportDKey = false;
  bool SupportVldImg = false;
  bool SupportWechat = false;
  std::string LoginURL;
  std::string LogoutURL;
  std::string CheckOnlineURL;
  std::string ChallengeURL;
};

// The result of a successful login.
struct Session {
  GatewayInfo Gateway;
  std::string SvpnGInfo;  // the session cookie; never logged
  std::string Result;
  std::string Private;
};

class Client {
 public:
  // base_url must be absolute; its path is ignored. A zero timeout means 30 s. Without an
  // HTTP client one is made: its own cookie jar, verification unless insecure, no
  // redirects followed, no proxy from the environment, bodies cut at 1 MiB.
  static rt::Result<std::unique_ptr<Client>> New(std::string_view base_url, bool insecure, rt::Duration timeout,
                                                 std::shared_ptr<https::Client> hc = nullptr, rt::Logf logf = {});
  // The same for a gateway already parsed: requests go to its web origin.
  static rt::Result<std::unique_ptr<Client>> New(const gateway::Address& gw, bool insecure, rt::Duration timeout,
                                                 std::shared_ptr<https::Client> hc = nullptr, rt::Logf logf = {});

  // Index probe, gateway information and login; a fresh cookie on every call.
  rt::Result<Session> Connect(const rt::Context& ctx, std::string_view user, std::string_view password,
                              std::string_view vld_code, std::string_view language, std::string_view os,
                              std::string_view mac, std::string_view priv);
  // The Location of a 301/302 answer to the index page, else "".
  rt::Result<std::string> IndexRedirect(const rt::Context& ctx);
  rt::Result<GatewayInfo> GatewayInfoGET(const rt::Context& ctx);
  // An empty path means "/_xml/logout.cgi"; an empty cookie sends none of its own.
  rt::Error Logout(const rt::Context& ctx, std::string_view path, std::string_view cookie);

  // Lets the web client go quiet until its next request (see https::Client).
  void CloseIdleConnections() { hc_->CloseIdleConnections(); }
  // Where the gateway's name connects (https::Client::PinAddress); empty: nowhere pinned.
  void PinAddress(std::string entry) { hc_->PinAddress(std::move(entry)); }

  // scheme://host[:port] without a trailing slash.
  const std::string& Base() const { return base_; }

 private:
  Client(std::string base, std::shared_ptr<https::Client> hc, rt::Logf logf)
      : base_(std::move(base)), hc_(std::move(hc)), logf_(std::move(logf)) {}
  rt::Result<https::Response> Do(const rt::Context& ctx, const std::string& method, std::string_view path,
                               std::string_view user_agent, std::optional<std::string> body,
                               std::vector<std::string> extra = {}, std::string cookie = {});

  std::string base_;
  std::shared_ptr<https::Client> hc_;
  rt::Logf logf_;
};

// The login request document: every element written, no declaration, no white space
// between elements, text escaped.
struct LoginRequest {
  std::string Username, Password, VldCode, Language, OS, MacAddress, SupportChallengePwd, Priv;
};
rt::Result<std::string> BuildLoginXml(const LoginRequest& r);

// request=<xml> in form encoding (space as '+', bytes outside A-Z a-z 0-9 - _ . ~ as %XX).
std::string FormEncode(std::string_view key, std::string_view value);

struct LoginResponse {
  std::string Result, Priv, URL;
};
// Tolerates leading text before the <data element; values trimmed.
rt::Result<LoginResponse> ParseLoginResponse(std::string_view body);

rt::Result<GatewayInfo> ParseGatewayInfo(std::string_view body);

}  // namespace h3c::svpn::control
