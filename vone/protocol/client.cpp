/*
 * Drives the gateway portal's login conversation over one https::Client, whose cookie jar holds
 * the session state between calls. Every request goes through DoWithCookie, which builds the URL
 * at the host root and sends the fixed cookie text carrying the refused-password counter. It then
 * hands the reply to LearnCookies, which stores any session or cgid value found in the headers or
 * body. Login runs its steps in a fixed order and reads the session values back from the jar at
 * the end; Logout and Reopen reuse that jar, and Reopen fails when no session value is held.
 */
#include "vone/protocol/client.hpp"

#include <re2/re2.h>

#include "pkg/https/url.hpp"
#include "pkg/rt/text.hpp"

namespace vone::protocol {

namespace {

constexpr rt::Duration DefaultTimeout = std::chrono::seconds(30);
constexpr std::string_view UserAgent = "VONE-AUTH,WINDOWS,NULL,TOPCLINET,NULL";

// The session cookies as the gateway writes them anywhere in a reply; no word boundary, the
// first occurrence wins.
const RE2& SessionPattern() {
  // The value runs up to the first ';', whitespace or quote. Latin1 lets the pattern scan reply
  // bytes that are not valid UTF-8.
  static const RE2 Pattern(R"re(topafasfasfassession_id=([^;\s"']+))re", RE2::Latin1);
  return Pattern;
}
const RE2& CGIDPattern() {
  static const RE2 Pattern(R"re(cgid=([^;\s"']+))re", RE2::Latin1);
  return Pattern;
}

// Secrets travel in queries (reopen's session identifier); a log line names the path only.
std::string_view LoggedPath(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

// An empty string is rejected before parsing; otherwise the text is parsed with 443 as the default
// port and handed to the Address overload.
rt::Result<std::unique_ptr<Client>> Client::New(std::string_view base_url, bool insecure, rt::Duration timeout,
                                                rt::Logf logf) {
  if (base_url.empty()) return rt::fail(rt::Error("protocol: BaseURL is required"));
  auto gw = gateway::Parse(base_url, gateway::PortRule::Default443);
  if (!gw) return rt::fail(rt::wrap(gw.error(), "protocol: bad BaseURL"));
  return New(*gw, insecure, timeout, std::move(logf));
}

rt::Result<std::unique_ptr<Client>> Client::New(const gateway::Address& gw, bool insecure, rt::Duration timeout,
                                                rt::Logf logf) {
  https::Options o;
  // A zero or negative timeout takes the 30-second default.
  o.Timeout = timeout > rt::Duration::zero() ? timeout : DefaultTimeout;
  o.Redirect = https::Redirects::Follow;
  o.MaxRedirects = 10;
  o.ProxyFromEnv = true;
  // Replies are capped at 8 << 20 = 8388608 bytes.
  o.BodyLimit = MaxReplyBody;
  o.Insecure = insecure;
  if (gw.Scheme == "https") {
    // Old gateways: TLS 1.0 and up, and for everything below TLS 1.3 the one suite they all
    // speak.
    o.MinTls = https::TlsVersion::Tls10;
    o.Ciphers = "AES128-SHA";
  }
  auto http = https::Client::New(std::move(o));
  if (!http) return rt::fail(rt::wrap(http.error(), "protocol: bad BaseURL"));
  // base_ always ends in "/"; DoWithCookie strips that slash again before appending a path.
  std::string base = gw.Origin() + "/";
  return std::make_unique<Client>(std::move(base), std::move(*http), std::move(logf));
}

Client::Client(std::string base, std::shared_ptr<https::Client> http, rt::Logf logf)
    : base_(std::move(base)), http_(std::move(http)), logf_(std::move(logf)) {}

std::string Client::BaseCookieHeader() const {
  // login_ goes into login_err_num, so every request reports the refused-password count: after two
  // refusals the cookie reads login_err_num=2.
  return fmt::format("topsecsvuilanguage=chinese;login_err_num={};topsecsvportalstyle=style1;topsecsvportalname=default",
                     login_);
}

rt::Result<https::Response> Client::DoWithCookie(const rt::Context& ctx, std::string_view method, std::string_view path,
                                                 std::string_view body, std::string_view extra_cookie) {
  https::Request req;
  req.Method = std::string(method);
  // Paths are taken at the root of the host whatever path the base URL had.
  req.URL = base_.substr(0, base_.size() - 1) + std::string(path);
  if (!body.empty()) req.Body = std::string(body);
  req.Headers = {"Accept: */*", fmt::format("User-Agent: {}", UserAgent),
                 "Content-Type: application/x-www-form-urlencoded"};
  req.Cookie = BaseCookieHeader();
  if (!extra_cookie.empty()) req.Cookie += fmt::format("; {}", extra_cookie);
  auto resp = http_->Do(ctx, req);
  // On a transport failure or a body read error, nothing is logged and no cookies are learned.
  if (!resp) return resp;
  if (resp->BodyErr) return rt::fail(resp->BodyErr);
  rt::logf(logf_, "{} {} -> {} ({} bytes)", method, LoggedPath(path), resp->Status, resp->Body.size());
  // Cookies are learned from every reply that arrives, whatever its status.
  LearnCookies(*resp);
  return resp;
}

void Client::LearnCookies(const https::Response& resp) {
  std::string text;
  // The headers are rebuilt as text in front of the body, so a single search covers both and a
  // header match wins over one in the body.
  for (const auto& [name, value] : resp.Headers) text += name + ": " + value + "\r\n";
  text += resp.Body;
  std::string v;
  // Each match overwrites the stored value; a reply without a match leaves the earlier value in
  // the jar.
  if (RE2::PartialMatch(text, SessionPattern(), &v)) SetCookie(SessionCookie, v);
  if (RE2::PartialMatch(text, CGIDPattern(), &v)) SetCookie(CGIDCookie, v);
}

// The jar's result is discarded, so a value it rejects is simply not stored.
void Client::SetCookie(std::string_view name, std::string_view value) { (void)http_->Jar().Set(base_, name, value); }

// A missing cookie reads as "".
std::string Client::CookieValue(std::string_view name) const { return http_->Jar().Get(base_, name).value_or(""); }

rt::Result<Session> Client::Login(const rt::Context& ctx, const Credentials& creds) {
  Session s;
  // The portal page comes first so its cookies are in the jar; its status is not checked.
  if (auto r = DoWithCookie(ctx, "GET", "/", ""); !r) return rt::fail(rt::wrap(r.error(), "portal"));

  auto ap = DoWithCookie(ctx, "POST", "/vone/login/auth_param", "");
  if (!ap) return rt::fail(rt::wrap(ap.error(), "auth_param"));
  s.Auth = ParseAuthParam(ap->Body);
  rt::logf(logf_, "auth_param: pswd={} cert={} twofactor={} captcha={} tos={}", s.Auth.PasswordEnabled,
           s.Auth.CertEnabled, s.Auth.TwoFactor, rt::quote(s.Auth.CaptchaMode), rt::printable_text(s.Auth.TOSVersion));
  // This check runs before the captcha fetch, so a gateway without password login never serves a
  // picture.
  if (!s.Auth.PasswordEnabled) return rt::fail(rt::Error("gateway does not offer password login"));

  // Fetched whatever the captcha mode: the gateway ties the answer to this fetch.
  if (captcha_image_.empty()) {
    // Only fetched when no picture is held, so a retried login reuses the same picture and answer
    // pairing until ResetCaptcha.
    auto g = DoWithCookie(ctx, "GET", "/vone/login/gid", "");
    if (!g) return rt::fail(rt::wrap(g.error(), "gid"));
    captcha_image_ = std::move(g->Body);
  }
  // Mode "on" always asks; mode "auto" asks once a password has been refused. With "auto" and
  // login_ 0, no answer is needed; with login_ 1 and an empty Captcha, the held picture is
  // returned in the error.
  if (creds.Captcha.empty() && (s.Auth.CaptchaMode == "on" || (s.Auth.CaptchaMode == "auto" && login_ > 0)))
    return rt::fail(MakeCaptchaRequiredError(captcha_image_));

  // Keys in sorted order, as the gateway's own client sends them.
  std::string form;
  // With an answer the form reads "Gid=<answer>&P=<password>&U=<user>"; without one, the Gid pair
  // is left out.
  if (!creds.Captcha.empty()) form = "Gid=" + https::QueryEscape(creds.Captcha) + "&";
  form += "P=" + https::QueryEscape(creds.Password) + "&U=" + https::QueryEscape(creds.User);
  auto up = DoWithCookie(ctx, "POST", "/vone/login/user_pswd", form);
  if (!up) return rt::fail(rt::wrap(up.error(), "user_pswd"));
  // A non-200 status is a plain error and does not change the counter.
  if (up->Status != 200) return rt::fail(rt::errorf("user_pswd: unexpected status {}", up->Status));
  if (auto err = CheckRet(up->Body)) {
    // Only a refusal raises the counter; a reply carrying neither result field fails without
    // counting.
    if (rt::as<AuthError>(err)) login_++;
    return rt::fail(err);
  }
  // An accepted password resets the counter, so later requests report zero failures.
  login_ = 0;

  auto op = DoWithCookie(ctx, "POST", "/vone/portal/user_op_param", "");
  if (!op) return rt::fail(rt::wrap(op.error(), "user_op_param"));
  s.Portal = ParsePortalInfo(op->Body);
  rt::logf(logf_, "portal: user={} ip={} alg={} protocal={} sm_priority={}", rt::printable_text(s.Portal.Username),
           rt::printable_text(s.Portal.IP), rt::printable_text(s.Portal.Alg), rt::printable_text(s.Portal.Protocol),
           rt::printable_text(s.Portal.SMPriority));

  if (!creds.SecCode.empty()) {
    // A failed security check is only logged, and SecCheck stays empty.
    auto sc = DoWithCookie(ctx, "POST", "/vone/login/client_sec_check", creds.SecCode);
    if (!sc)
      rt::logf(logf_, "client_sec_check failed (ignored): {}", sc.error());
    else
      s.SecCheck = ParseBlob(sc->Body);
  }
  // Read from the jar after every step, so a value learned from any later reply replaces one
  // learned at login.
  s.SessionID = SessionID();
  s.CGID = CGID();
  return s;
}

rt::Error Client::Logout(const rt::Context& ctx) {
  // "proxy_type=0" is appended after the fixed cookie text, separated by "; ".
  auto r = DoWithCookie(ctx, "POST", "/vone/login/logout", "", "proxy_type=0");
  if (!r) return rt::wrap(r.error(), "logout");
  if (r->Status != 200) return rt::errorf("logout: unexpected status {}", r->Status);
  return {};
}

rt::Error Client::Reopen(const rt::Context& ctx) {
  const std::string id = SessionID();
  if (id.empty()) return rt::Error("reopen: no session id");
  // The identifier is escaped into the query; LoggedPath keeps it out of the log line.
  auto r = DoWithCookie(ctx, "GET", "/vone/reopen?sv_sessionid=" + https::QueryEscape(id), "");
  if (!r) return rt::wrap(r.error(), "reopen");
  if (r->Status != 200) return rt::errorf("reopen: unexpected status {}", r->Status);
  rt::logf(logf_, "reopen: session refreshed ({} bytes)", r->Body.size());
  return {};
}

}  // namespace vone::protocol
