/*
 * Speaks the gateway's web control protocol over HTTPS. Connect probes index.cgi and fetches the
 * gateway info. It then posts an XML login as a form field and takes the svpnginfo cookie from
 * Set-Cookie; Logout sends that cookie back to the logout path. Every request goes through Do,
 * which joins the client's origin with an escaped path and adds a user agent. The helpers escape
 * paths and XML text going out and read <data> documents coming in; parse failures and unexpected
 * statuses become errors.
 */
#include "h3c/svpn/control/control.hpp"

#include <pugixml.hpp>

#include "pkg/https/url.hpp"
#include "pkg/rt/text.hpp"

namespace h3c::svpn::control {

namespace {

// The index probe sends the older agent string; every other request sends the newer one.
constexpr const char* UA3 = "SSLVPN-Client/3.0";
constexpr const char* UA7 = "SSLVPN-Client/7.0";

// Keeps a path usable inside a URL: bytes that cannot appear there are percent-encoded,
// everything else (including an existing %XX and a query) stays as the gateway wrote it.
std::string EscapePath(std::string_view p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // A path without a leading slash gets one, so base_ plus path stays a valid URL; an empty path
  // becomes "/".
  if (p.empty() || p.front() != '/') out += '/';
  for (unsigned char c : p) {
    // Control bytes, space, DEL and above, and the listed delimiters are escaped, while '%', '?'
    // and '&' pass through; for example "a b?x=1" becomes "/a%20b?x=1".
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}' || c == '#') {
      out += '%';
      // The high nibble comes first, then the low one, in upper-case hex.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// All character data directly inside an element.
std::string TextOf(const pugi::xml_node& n) {
  std::string s;
  // Child elements are skipped, and only text and CDATA nodes directly under n are joined; a
  // missing element yields "".
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// Trimmed and case-insensitive: " TRUE " counts as true, while "1" or "yes" do not.
bool Flag(const pugi::xml_node& n) { return rt::equal_fold(rt::trim(TextOf(n)), "true"); }

rt::Result<pugi::xml_node> LoadData(pugi::xml_document& doc, std::string_view body) {
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) {
    // A body without a root element is reported as rt::ErrEOF rather than as a syntax error.
    if (res.status == pugi::status_no_document_element) return rt::fail(rt::ErrEOF);
    return rt::fail(rt::errorf("XML syntax error at offset {}: {}", res.offset, res.description()));
  }
  auto root = doc.document_element();
  if (std::string_view(root.name()) != "data")
    return rt::fail(rt::errorf("expected element type <data> but have <{}>", root.name()));
  return root;
}

// Decodes one UTF-8 sequence at s[i]; 0 when invalid.
bool XmlChar(uint32_t c) {
  // These are the character ranges XML 1.0 allows; surrogates, U+FFFE and U+FFFF fall outside
  // them.
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Character data as the gateway's XML reader expects it: markup characters and quotes as
// references, and anything that is not an XML character replaced by U+FFFD.
void EscapeText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = rt::decode_utf8(s, i, cp);
    // An undecodable byte advances by one and a decodable but disallowed character by its own
    // length, so each is replaced by a single U+FFFD.
    if (n == 0 || !XmlChar(cp)) {
      out += "\xEF\xBF\xBD";
      i += n ? n : 1;
      continue;
    }
    switch (cp) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Tab, newline and carriage return are written as numeric references, like both quotes.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
}

}  // namespace

// The elements come in a fixed order and every value is escaped; an empty value gives an empty
// element such as <vldCode></vldCode>.
rt::Result<std::string> BuildLoginXml(const LoginRequest& r) {
  std::string out = "<data>";
  auto el = [&](const char* name, const std::string& v) {
    out += fmt::format("<{}>", name);
    EscapeText(out, v);
    out += fmt::format("</{}>", name);
  };
  el("username", r.Username);
  el("password", r.Password);
  el("vldCode", r.VldCode);
  el("language", r.Language);
  el("OS", r.OS);
  el("macAddress", r.MacAddress);
  el("supportChallengePwd", r.SupportChallengePwd);
  el("private", r.Priv);
  out += "</data>";
  return out;
}

std::string FormEncode(std::string_view key, std::string_view value) {
  // Both the key and the value are query-escaped, which gives the single form field that Connect
  // posts.
  return https::QueryEscape(key) + "=" + https::QueryEscape(value);
}

rt::Result<LoginResponse> ParseLoginResponse(std::string_view body) {
  std::string t = rt::trim(body);
  // Some gateways put a declaration or stray text before the document.
  if (auto i = t.find("<data"); i != std::string::npos && i > 0) t.erase(0, i);
  pugi::xml_document doc;
  auto root = LoadData(doc, t);
  if (!root) return rt::fail(root.error());
  LoginResponse r;
  // Missing elements leave their fields empty rather than failing the parse.
  r.Result = rt::trim(TextOf(root->child("result")));
  r.Priv = rt::trim(TextOf(root->child("private")));
  r.URL = rt::trim(TextOf(root->child("URL")));
  return r;
}

rt::Result<GatewayInfo> ParseGatewayInfo(std::string_view body) {
  pugi::xml_document doc;
  auto root = LoadData(doc, body);
  if (!root) return rt::fail(root.error());
  // Missing gatewayinfo, auth or url elements give empty URLs and false flags, not an error.
  auto gi = root->child("gatewayinfo");
  auto auth = gi.child("auth");
  auto url = gi.child("url");
  GatewayInfo g;
  g.SupportPassword = Flag(auth.child("supportPassword"));
  g.SupportCert = Flag(auth.child("supportCert"));
  g.SupportDKey = Flag(auth.child("supportDKey"));
  g.SupportVldImg = Flag(auth.child("supportvldimg"));
  g.SupportWechat = Flag(auth.child("supportWechat"));
  // The URLs are not trimmed here, unlike the fields of the login reply.
  g.LoginURL = TextOf(url.child("login"));
  g.LogoutURL = TextOf(url.child("logout"));
  g.CheckOnlineURL = TextOf(url.child("checkonline"));
  g.ChallengeURL = TextOf(url.child("challenge"));
  return g;
}

rt::Result<std::unique_ptr<Client>> Client::New(std::string_view base_url, bool insecure, rt::Duration timeout,
                                                std::shared_ptr<https::Client> hc, rt::Logf logf) {
  if (base_url.empty()) return rt::fail(rt::Error("control: BaseURL is required"));
  std::string b(base_url);
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto parse_err = [&](std::string_view why) {
    return rt::fail(rt::wrap(rt::errorf("parse {}: {}", rt::quote(b), why), "control: parse BaseURL"));
  };
  auto not_absolute = [&] { return rt::fail(rt::errorf("control: BaseURL must be absolute (got {})", rt::quote(b))); };
  for (unsigned char c : b)
    if (c < 0x20 || c == 0x7f) return parse_err("invalid control character in URL");
  auto sep = b.find("://");
  // A URL that starts with "://" has no scheme; one with no "://" at all is reported as not
  // absolute.
  if (sep == 0) return parse_err("missing protocol scheme");
  if (sep == std::string::npos) return not_absolute();

  auto gw = gateway::Parse(b, gateway::PortRule::Default443);
  if (!gw) {
    // A URL without a host or an address also counts as not absolute; other parse errors are
    // wrapped.
    if (rt::is(gw.error(), gateway::ErrNoAddress) || rt::is(gw.error(), gateway::ErrNoHost)) return not_absolute();
    return rt::fail(rt::wrap(gw.error(), "control: parse BaseURL"));
  }
  return New(*gw, insecure, timeout, std::move(hc), std::move(logf));
}

rt::Result<std::unique_ptr<Client>> Client::New(const gateway::Address& gw, bool insecure, rt::Duration timeout,
                                                std::shared_ptr<https::Client> hc, rt::Logf logf) {
  // Requests are built on this origin alone, since Do appends each path to it.
  std::string base = gw.Origin();
  // When no client is supplied, a default one with the given timeout and verification setting is
  // made.
  if (!hc) {
    https::Options opts;
    opts.Timeout = timeout;
    opts.Insecure = insecure;
    auto made = https::Client::New(std::move(opts));
    if (!made) return rt::fail(rt::wrap(made.error(), "control"));
    hc = std::move(*made);
  }
  return std::unique_ptr<Client>(new Client(std::move(base), std::move(hc), std::move(logf)));
}

rt::Result<https::Response> Client::Do(const rt::Context& ctx, const std::string& method, std::string_view path,
                                     std::string_view user_agent, std::optional<std::string> body,
                                     std::vector<std::string> extra, std::string cookie) {
  https::Request req;
  req.Method = method;
  // The path is escaped on every request, including the login and logout URLs the gateway
  // supplies.
  req.URL = base_ + EscapePath(path);
  req.Headers.push_back(fmt::format("User-Agent: {}", user_agent));
  for (auto& h : extra) req.Headers.push_back(std::move(h));
  req.Body = std::move(body);
  req.Cookie = std::move(cookie);
  return hc_->Do(ctx, req);
}

rt::Result<std::string> Client::IndexRedirect(const rt::Context& ctx) {
  const char* path = "/svpn/index.cgi";
  auto r = Do(ctx, "GET", path, UA3, std::nullopt);
  if (!r) return rt::fail(rt::wrap(r.error(), "control: GET {}", path));
  std::string loc = r->Get("Location");
  rt::logf(logf_, "control: index.cgi -> {} ({})", r->Status, rt::printable_text(loc));
  // Only a 301 or a 302 yields the Location; any other status gives an empty string, not an error.
  if (r->Status == 301 || r->Status == 302) return loc;
  return std::string();
}

rt::Result<GatewayInfo> Client::GatewayInfoGET(const rt::Context& ctx) {
  const char* path = "/client_getinfo.cgi";
  auto r = Do(ctx, "GET", path, UA7, std::nullopt);
  if (!r) return rt::fail(rt::wrap(r.error(), "control: GET {}", path));
  if (r->Status != 200) return rt::fail(rt::errorf("control: client_getinfo.cgi: unexpected status {}", r->Status));
  // The status is checked before the body's read error, so a wrong status is the error reported.
  if (r->BodyErr) return rt::fail(rt::wrap(r->BodyErr, "control: read gatewayinfo"));
  auto g = ParseGatewayInfo(r->Body);
  if (!g) return rt::fail(rt::wrap(g.error(), "control: parse gatewayinfo"));
  return g;
}

rt::Result<Session> Client::Connect(const rt::Context& ctx, std::string_view user, std::string_view password,
                                    std::string_view vld_code, std::string_view language, std::string_view os,
                                    std::string_view mac, std::string_view priv) {
  if (user.empty()) return rt::fail(rt::Error("control: User is required"));
  // A failed index probe is only logged, and the login goes on.
  if (auto r = IndexRedirect(ctx); !r) rt::logf(logf_, "control: index probe failed: {}", r.error());
  auto gi = GatewayInfoGET(ctx);
  if (!gi) return rt::fail(gi.error());

  // When the gateway names no login URL, the default path is used.
  std::string path = gi->LoginURL.empty() ? "/_xml/login.cgi" : gi->LoginURL;
  LoginRequest lr{std::string(user),
                  std::string(password),
                  std::string(vld_code),
                  language.empty() ? "CN" : std::string(language),
                  os.empty() ? "Windows" : std::string(os),
                  std::string(mac),
                  "true",
                  std::string(priv)};
  auto x = BuildLoginXml(lr);
  if (!x) return rt::fail(rt::wrap(x.error(), "control: build login xml"));
  // The escaped login XML is posted as the single form field request.
  auto r = Do(ctx, "POST", path, UA7, FormEncode("request", *x));
  if (!r) return rt::fail(rt::wrap(r.error(), "control: POST {}", path));
  if (r->Status != 200) return rt::fail(rt::errorf("control: login: unexpected status {}", r->Status));

  std::string cookie;
  bool found = false;
  // Takes the first svpnginfo= attribute across all Set-Cookie headers; for example
  // "svpnginfo=abc; path=/" gives "abc".
  for (auto& v : r->Values("Set-Cookie")) {
    for (auto& part : rt::split_any(v, ";")) {
      std::string p = rt::trim(part);
      if (rt::has_prefix(p, "svpnginfo=")) {
        cookie = p.substr(std::string_view("svpnginfo=").size());
        found = true;
        break;
      }
    }
    if (found) break;
  }
  // An empty cookie counts as missing, and this is checked before the reply body is read.
  if (cookie.empty()) return rt::fail(rt::Error("control: login: no svpnginfo cookie in response"));

  if (r->BodyErr) return rt::fail(rt::wrap(r->BodyErr, "control: read login reply"));
  auto lresp = ParseLoginResponse(r->Body);
  if (!lresp) return rt::fail(rt::wrap(lresp.error(), "control: parse login reply"));
  // Result is compared with "success" ignoring case; anything else, an empty result included,
  // fails with the gateway's text quoted.
  if (!rt::equal_fold(lresp->Result, "success")) return rt::fail(rt::errorf("control: login failed: {}", rt::quote(lresp->Result)));
  rt::logf(logf_, "control: login succeeded");

  Session s;
  s.Gateway = std::move(*gi);
  s.SvpnGInfo = std::move(cookie);
  s.Result = std::move(lresp->Result);
  s.Private = std::move(lresp->Priv);
  return s;
}

rt::Error Client::Logout(const rt::Context& ctx, std::string_view path, std::string_view cookie) {
  std::string p = path.empty() ? "/_xml/logout.cgi" : std::string(path);
  // An empty cookie passes an empty cookie string rather than a bare "svpnginfo=".
  std::string c = cookie.empty() ? std::string() : "svpnginfo=" + std::string(cookie);
  auto r = Do(ctx, "GET", p, UA7, std::nullopt, {"Accept-Language: zh-cn", "Connection: Keep-Alive"}, c);
  if (!r) return rt::wrap(r.error(), "control: logout");
  // Only status 200 counts as success; the reply body is not inspected.
  if (r->Status != 200) return rt::errorf("control: logout: unexpected status {}", r->Status);
  return {};
}

}  // namespace h3c::svpn::control
