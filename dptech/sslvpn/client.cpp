/*
 * Drives the gateway's HTTPS exchanges through one cookie-keeping client. New builds that client
 * and the gateway address. Login posts the credentials and keeps the session cookie, GetIPConfig
 * fetches and stores the tunnel configuration, and KeepAlive and Logout check the session
 * afterwards. Every request passes through DoRequest, which adds fixed headers and turns a body
 * read error into a failure; Request also refuses any status other than 200 or 302. CookieVal is
 * set here only by Login, and it is what PerformUDPSync sends and what the probe logs redact.
 */
#include "dptech/sslvpn/client.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "dptech/sslvpn/log.hpp"
#include "dptech/sslvpn/udp_sync.hpp"
#include "pkg/https/url.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

const rt::Error ErrSessionExpired("session expired");

namespace {

// Sent as the User-Agent header on every request DoRequest builds.
constexpr const char* UserAgent = "ZavOdarOruvu";

// Queried only after a successful login, and only for the log; a probe that fails is logged and
// skipped.
constexpr const char* ProbePaths[] = {
    "/sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST",
    "/sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST",
    "/sslvpn/SSLVPN_IP_RUNTIME_CONFIG",
    "/sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST",
};

// A probe body is diagnostics; a gateway's whole page does not belong in every log line.
constexpr size_t ProbeBodyLogLimit = 4096;

// An empty value and "deleted" in any letter case (e.g. "Deleted") both count as a cleared cookie.
bool LiveCookieValue(std::string_view v) { return !v.empty() && !rt::equal_fold(v, "deleted"); }

// Header names as the log shows them: "content-type" -> "Content-Type".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  // upper holds for the first character and after each '-', so "x-FOO-bar" becomes "X-Foo-Bar".
  bool upper = true;
  for (auto& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// map[Name:[v1 v2] ...], names sorted; Set-Cookie is left out so no cookie reaches the log.
std::string HeaderText(const https::Response& resp) {
  // std::map sorts the names and groups repeated headers under one canonical key, so "set-cookie"
  // in any case is caught by the filter.
  std::map<std::string, std::vector<std::string>> m;
  for (auto& [k, v] : resp.Headers) {
    auto name = CanonicalName(k);
    if (name == "Set-Cookie") continue;
    m[name].push_back(v);
  }
  std::string s = "map[";
  bool first = true;
  for (auto& [k, vs] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + rt::list_text(vs);
  }
  return s + "]";
}

std::string Redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes 10 bytes past the match, the length of "[redacted]", so the replacement is
  // never searched again; e.g. secret "ab" in "abab" gives "[redacted][redacted]".
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10))
    text.replace(pos, secret.size(), "[redacted]");
  return text;
}

// Two lowercase hex digits per byte, used when a probe body does not decode as GB18030.
std::string Hex(std::string_view b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

rt::Result<std::unique_ptr<DPTechClient>> DPTechClient::New(std::string_view host, std::string_view port,
                                                            std::string_view username, std::string_view password,
                                                            const ClientOptions& opts) {
  https::Options o;
  // A zero or negative timeout falls back to RequestTimeout.
  o.Timeout = opts.Timeout > rt::Duration::zero() ? opts.Timeout : RequestTimeout;
  o.Redirect = https::Redirects::Follow;
  o.MaxRedirects = 10;
  // TLS 1.0 is the lowest version the client accepts.
  o.MinTls = https::TlsVersion::Tls10;
  o.Insecure = opts.Insecure;
  o.ExtraRootCAs = opts.RootCAs;
  // Proxy settings from the environment are ignored.
  o.ProxyFromEnv = false;
  auto http = https::Client::New(std::move(o));
  if (!http) return rt::fail(http.error());
  std::unique_ptr<DPTechClient> c(new DPTechClient());
  c->Gateway.Host = host;
  // Gateway.IPs is filled only when host is a literal IP address; a host name leaves it as it was.
  if (auto ip = rt::IP::parse(host)) c->Gateway.IPs = {*ip};
  uint16_t p = 0;
  (void)std::from_chars(port.data(), port.data() + port.size(), p);
  c->Gateway.Port = p;
  c->Gateway.PortWritten = true;
  c->BaseURL = fmt::format("https://{}", rt::join_host_port(host, port));
  c->Username = username;
  c->password_ = password;
  c->http_ = std::move(*http);
  return c;
}

rt::Result<https::Response> DPTechClient::DoRequest(const rt::Context& ctx, std::string_view path,
                                                    std::string_view method, std::string_view body) {
  https::Request req;
  req.Method = method;
  req.URL = BaseURL + std::string(path);
  req.Headers = {std::string("User-Agent: ") + UserAgent, "Cache-Control: no-cache"};
  // Only POST gets a content type and a body; body is ignored for any other method.
  if (method == "POST") {
    req.Headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
    req.Body = std::string(body);
  }
  auto resp = http_->Do(ctx, req);
  if (!resp) return resp;
  // A response whose body could not be read completely counts as a failed request.
  if (resp->BodyErr) return rt::fail(resp->BodyErr);
  return resp;
}

rt::Result<https::Response> DPTechClient::Request(const rt::Context& ctx, std::string_view path,
                                                  std::string_view method, std::string_view body) {
  auto resp = DoRequest(ctx, path, method, body);
  if (!resp) return resp;
  // Any status other than 200 or 302, including 4xx, becomes an error that carries the number.
  if (resp->Status != 200 && resp->Status != 302)
    return rt::fail(rt::errorf("HTTP request failed with status {}", resp->Status));
  return resp;
}

rt::Error DPTechClient::Login(const rt::Context& ctx) {
  // The config and login page are fetched before the credentials. Their bodies are discarded, but
  // a failure or a refused status on either one aborts the login.
  if (auto r = Request(ctx, "/sslvpn/SSLVPN_IP_CONFIG", "GET"); !r) return rt::wrap(r.error(), "failed config request");
  if (auto r = Request(ctx, "/virtualRequest/sslvpn_login", "GET"); !r)
    return rt::wrap(r.error(), "failed login page query");
  // The password is base64-encoded, then URL-escaped into pawd; e.g. "pw" becomes "cHc=" and then
  // "cHc%3D".
  auto encoded = rt::base64_encode(password_);
  auto body = fmt::format("u_name={}&pawd={}&language=1&Submit_temp=Login", https::QueryEscape(Username),
                          https::QueryEscape(encoded));
  auto resp = Request(ctx, "/", "POST", body);
  if (!resp) return rt::wrap(resp.error(), "login request failed");
  // The cookie is read from the jar that the POST and its redirects filled, not from the response
  // headers; with no cookie in the jar, CookieVal keeps its earlier value.
  if (auto v = http_->Jar().Get(BaseURL, SessionCookie)) CookieVal = *v;
  // Only the exact lowercase "deleted" counts as a cleared cookie here.
  if (CookieVal.empty() || CookieVal == "deleted")
    return rt::errorf("authentication failed: {}", LoginFailureDescription(resp->Body));
  // The probes only log, so their outcome never changes the login result.
  RunProbes(ctx);
  return {};
}

void DPTechClient::RunProbes(const rt::Context& ctx) {
  for (const char* path : ProbePaths) {
    LogPrintf("[Probe] Querying {}...\n", path);
    // DoRequest rather than Request, so any status is logged instead of refused; POST is tried
    // only when GET produced no response at all.
    auto resp = DoRequest(ctx, path, "GET");
    if (!resp) {
      LogPrintf("[Probe] GET {} failed: {}, trying POST...\n", path, resp.error());
      resp = DoRequest(ctx, path, "POST");
      if (!resp) {
        LogPrintf("[Probe] POST {} failed: {}\n", path, resp.error());
        continue;
      }
    }
    // What the gateway wrote reaches the log only as printable text.
    LogPrintf("[Probe] {} Response Headers: {}\n", path, rt::printable_text(HeaderText(*resp)));
    if (resp->Body.empty()) {
      LogPrintf("[Probe] {} Response Body is empty\n", path);
      continue;
    }
    std::string_view body = resp->Body;
    std::string more;
    // Bodies over 4096 bytes are cut to their first 4096 and followed by the full size, e.g. " ...
    // (10000 bytes)".
    if (body.size() > ProbeBodyLogLimit) {
      more = fmt::format(" ... ({} bytes)", body.size());
      body = body.substr(0, ProbeBodyLogLimit);
    }
    // Both branches redact the session cookie first; in the hex branch this happens on the raw
    // bytes before encoding, so the cookie never appears as hex.
    if (auto text = rt::decode_gb18030(body))
      LogPrintf("[Probe] {} Response Body (GBK/UTF-8):\n{}{}\n", path, rt::printable_text(Redact(*text, CookieVal)), more);
    else
      LogPrintf("[Probe] {} Response Body (raw hex): {}{}\n", path, Hex(Redact(std::string(body), CookieVal)), more);
  }
}

rt::Error DPTechClient::GetIPConfig(const rt::Context& ctx) {
  // With ForceLegacy, which defaults to true, ProtocolVersion becomes 1; either way the legacy
  // configuration is fetched.
  if (ForceLegacy) ProtocolVersion = 1;
  auto resp = Request(ctx, "/sslvpn/SSLVPN_REQUEST_RES", "GET");
  if (!resp) return rt::wrap(resp.error(), "failed to request legacy config");
  auto cfg = ParseLegacyConfig(resp->Body);
  if (!cfg) return rt::wrap(cfg.error(), "failed to parse legacy XML config");
  // Fields are assigned only after the parse succeeded, so a failure leaves the earlier values and
  // HasLegacyConfigParsed untouched.
  AssignedIP = cfg->AssignedIP;
  SubnetMask = cfg->SubnetMask;
  OutboundSA = std::move(cfg->OutboundSA);
  InboundSA = std::move(cfg->InboundSA);
  Routes = std::move(cfg->Routes);
  HasLegacyConfigParsed = true;
  return {};
}

rt::Error DPTechClient::GetRoutes(const rt::Context& ctx) {
  // After one successful GetIPConfig this is a no-op; before that it fetches the whole
  // configuration.
  if (HasLegacyConfigParsed) return {};
  return GetIPConfig(ctx);
}

rt::Error DPTechClient::GetSA(const rt::Context& ctx) {
  if (HasLegacyConfigParsed) return {};
  return GetIPConfig(ctx);
}

bool DPTechClient::HasSessionCookie() const {
  // An unparsable BaseURL counts as having the cookie, which leaves expiry to SessionExpired
  // alone.
  if (!https::ParseUrl(BaseURL)) return true;
  return std::ranges::any_of(http_->Jar().For(BaseURL),
                             [](const https::Cookie& c) { return c.Name == SessionCookie && LiveCookieValue(c.Value); });
}

rt::Error DPTechClient::KeepAlive(const rt::Context& ctx) {
  // DoRequest rather than Request, so 401, 403 and 410 reach SessionExpired instead of becoming a
  // generic status error.
  auto resp = DoRequest(ctx, "/virtualRequest/SSLVPN_KEEP_ALIVE", "POST");
  if (!resp) return resp.error();
  // Expiry is checked before the status, so a 200 that carries the login page or clears the cookie
  // still yields ErrSessionExpired.
  if (SessionExpired(*resp) || !HasSessionCookie()) return ErrSessionExpired;
  if (resp->Status == 200 || resp->Status == 302) return {};
  return rt::errorf("keep-alive failed with status {}", resp->Status);
}

rt::Error DPTechClient::Logout(const rt::Context& ctx) {
  auto resp = DoRequest(ctx, "/logout/", "GET");
  if (!resp) return resp.error();
  // Only the status decides here; neither the body nor the cookies are examined.
  switch (resp->Status) {
    case 200:
    case 302: return {};
    case 401:
    case 403:
    case 410: return ErrSessionExpired;
    default: return rt::errorf("logout failed with status {}", resp->Status);
  }
}

rt::Error DPTechClient::LogoutSession(const rt::Context& ctx, std::string_view cookie) {
  // The given cookie replaces the session cookie in the jar for BaseURL, so Logout sends it; if
  // Set fails, no request is made.
  if (auto err = http_->Jar().Set(BaseURL, SessionCookie, cookie)) return err;
  return Logout(ctx);
}

rt::Error DPTechClient::PerformUDPSync(const rt::Context& ctx, rt::UdpSocket& sock, const rt::UdpAddress& gateway) {
  return sslvpn::PerformUDPSync(ctx, sock, gateway, CookieVal);
}

bool SessionExpired(const https::Response& resp) {
  if (resp.Status == 401 || resp.Status == 403 || resp.Status == 410) return true;
  // Only the Dptech_SSLID line matters, and its value runs to the first ';'; e.g.
  // "Dptech_SSLID=deleted; Path=/" means expiry.
  for (auto& line : resp.Values("Set-Cookie")) {
    auto l = rt::trim(line);
    std::string_view prefix = "Dptech_SSLID=";
    if (!l.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(l).substr(prefix.size());
    auto value = rt::trim(rest.substr(0, rest.find(';')));
    if (!LiveCookieValue(value)) return true;
  }
  // A body that names the login page, in either of the two spellings, also counts as expiry.
  return resp.Body.find("sslvpn_login") != std::string::npos || resp.Body.find("SSLVPN_LOGIN") != std::string::npos;
}

std::string LoginFailureDescription(std::string_view body) {
  // Bytes, not UTF-8: the gateway writes GBK.
  static const RE2 Pattern("<DESCRIPTION>(.*?)</DESCRIPTION>", RE2::Latin1);
  re2::StringPiece raw;
  // No DESCRIPTION element in the body gives "unknown error".
  if (!RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), Pattern, &raw)) return "unknown error";
  auto text = rt::decode_gb18030(std::string_view(raw.data(), raw.size()));
  // Shown in the window and the log as the gateway wrote it, but never its controls.
  return rt::printable_text(text ? *text : std::string_view(raw.data(), raw.size()));
}

}  // namespace dptech::sslvpn
