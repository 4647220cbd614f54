#pragma once
// The web half of a VONE session: the portal conversation that reads the login options,
// fetches the captcha picture, submits the password and yields the session identifier the
// tunnel presents. The same client later refreshes the web session and ends it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/gateway/address.hpp"
#include "pkg/https/client.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "vone/protocol/blob.hpp"
#include "vone/protocol/errors.hpp"

namespace vone::protocol {

struct Credentials {
  std::string User;
  std::string Password;
  std::string Captcha;
  std::string SecCode;  // body of the client security check; empty skips it
};

// What one login produced.
struct Session {
  AuthParam Auth;
  PortalInfo Portal;
  std::optional<Blob> SecCheck;  // absent when the check was skipped or failed
  std::string SessionID;
  std::string CGID;
};

// Cookie names the gateway hands out.
inline constexpr std::string_view SessionCookie = "topafasfasfassession_id";
inline constexpr std::string_view CGIDCookie = "cgid";
// Replies are cut to this many bytes.
inline constexpr size_t MaxReplyBody = 8 << 20;

// Used by one task at a time.
class Client {
 public:
  // `base_url` is the portal's URL or host[:port] (https is assumed). A zero timeout means
  // 30 s. Failures: "protocol: BaseURL is required", "protocol: bad BaseURL: %w".
  static rt::Result<std::unique_ptr<Client>> New(std::string_view base_url, bool insecure, rt::Duration timeout,
                                                 rt::Logf logf);
  // The same for a gateway already parsed: its web origin (the scheme's port when none
  // was written).
  static rt::Result<std::unique_ptr<Client>> New(const gateway::Address& gw, bool insecure, rt::Duration timeout,
                                                 rt::Logf logf);

  // One login attempt. Besides plain errors ("portal: %w", "auth_param: %w", "gid: %w",
  // "user_pswd: %w", "user_op_param: %w", "gateway does not offer password login") it
  // fails with a CaptchaRequiredError when the gateway wants an answer that was not given,
  // and an AuthError when the password is refused (which raises the failure counter the
  // gateway sees in every request, and makes "auto" captcha mode ask for an answer).
  rt::Result<Session> Login(const rt::Context& ctx, const Credentials& creds);
  // Ends the web session. "logout: %w", "logout: unexpected status %d".
  rt::Error Logout(const rt::Context& ctx);
  // Refreshes the web session without a new login. "reopen: no session id", "reopen: %w",
  // "reopen: unexpected status %d".
  rt::Error Reopen(const rt::Context& ctx);

  // Lets the web client go quiet until its next request (see https::Client); the cookies
  // stay.
  void CloseIdleConnections() { http_->CloseIdleConnections(); }
  // Where the portal's name connects (https::Client::PinAddress).
  void PinAddress(std::string entry) { http_->PinAddress(std::move(entry)); }

  // The stored session cookies for the portal, or "".
  std::string SessionID() const { return CookieValue(SessionCookie); }
  std::string CGID() const { return CookieValue(CGIDCookie); }
  // The captcha picture held since the last fetch; a retried login shows the same one
  // until ResetCaptcha.
  const std::string& CaptchaImage() const { return captcha_image_; }
  void ResetCaptcha() { captcha_image_.clear(); }
  std::string BaseURL() const { return base_; }
  // Password attempts refused since the last accepted one.
  int FailedLogins() const { return login_; }

  Client(std::string base, std::shared_ptr<https::Client> http, rt::Logf logf);

 private:
  // One request with the fixed cookie text (plus `extra_cookie`) and the portal's headers;
  // the cookies it learns are stored. The status is left to the caller.
  rt::Result<https::Response> DoWithCookie(const rt::Context& ctx, std::string_view method, std::string_view path,
                                           std::string_view body, std::string_view extra_cookie = {});
  // The session cookies may come in any header or in the body (a script), not only in
  // Set-Cookie.
  void LearnCookies(const https::Response& resp);
  void SetCookie(std::string_view name, std::string_view value);
  std::string CookieValue(std::string_view name) const;
  std::string BaseCookieHeader() const;

  std::string base_;  // scheme://host[:port]/
  std::shared_ptr<https::Client> http_;
  rt::Logf logf_;
  int login_ = 0;
  std::string captcha_image_;
};

}  // namespace vone::protocol
