/*
 * Tests sslvpn::DPTechClient against a ScriptedGateway, an HTTPS server that answers each request
 * through a Route function and records the requests it gets. Gateway() answers a successful login,
 * the probes, the configuration XML, keep-alive and logout, and a test passes `over` to change the
 * answer for one path. Each test builds a client with NewClient, which trusts the gateway's
 * certificate, calls Login first wherever later calls need the cookie, and checks error messages,
 * the recorded requests and, through LogTap, the client's log lines, which must never show the
 * cookie.
 */
#include "dptech/sslvpn/client.hpp"

#include <gtest/gtest.h>

#include <map>

#include "dptech/sslvpn/log.hpp"
#include "tests/dptech/sslvpn/gateway.hpp"

namespace sslvpn = dptech::sslvpn;
using dptest::Answer;
using dptest::HttpRequest;
using dptest::HttpResponse;
using dptest::ScriptedGateway;

namespace {

// The login's cookie: later requests must carry it, but no log line may contain it, in plain text
// or as hex.
const std::string Cookie = "c00kie-S3CRET";

// The SPIs 4294967295 and 305419896 are 0xffffffff and 0x12345678, as GetIPConfig's test expects.
const std::string ConfigXml =
    "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
    "<TUN_INFO net=\"184549386\" mask=\"4294967040\" NAME=\"\xD0\xE9\xC4\xE2\"/>\n"  // 11.0.0.10/24, a GBK name
    "<SA_OUT sport=\"40000\" dport=\"4500\" spi=\"4294967295\" authKey=\"out-hmac-key\" encKey=\"0123456789abcdef\"/>\n"
    "<SA_IN sport=\"4501\" dport=\"40001\" spi=\"305419896\" authKey=\"in-hmac\" encKey=\"fedcba9876543210\"/>\n"
    "<IP_RES net=\"3232235520\" mask=\"4294901760\"/>\n"  // 192.168.0.0/16
    "<IP_RES net=\"167772160\" mask=\"4278190080\"/>\n"   // 10.0.0.0/8
    "<IP_RES net=\"-1062731520\" mask=\"-256\"/>\n";      // 192.168.1.0/24 written as signed numbers

// A gateway that logs in, serves the configuration and the probes; `over` answers first.
ScriptedGateway::Route Gateway(std::function<std::optional<HttpResponse>(const HttpRequest&)> over = {}) {
  // `over` is consulted first, and std::nullopt falls through to the default answers; unknown
  // paths get 404.
  return [over](const HttpRequest& r) -> HttpResponse {
    if (over)
      if (auto a = over(r)) return *a;
    // Both pages answer with the login form, which Login only needs to fetch successfully.
    if (r.Path == "/sslvpn/SSLVPN_IP_CONFIG" || r.Path == "/virtualRequest/sslvpn_login") return Answer(200, "<form action=\"/virtualRequest/sslvpn_login\">");
    // A successful credential POST: a redirect to /portal plus the session cookie.
    if (r.Method == "POST" && r.Path == "/")
      return Answer(302, "", {{"Location", "/portal"}, {"Set-Cookie", "Dptech_SSLID=" + Cookie + "; path=/"}});
    if (r.Path == "/portal") return Answer(200, "welcome");
    // Answers with GBK text, a Content-Type and a second Set-Cookie, so the probe log shows
    // decoded text and headers but must leave out Set-Cookie.
    if (r.Path == "/sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST")
      return Answer(200, "tun=udp \xD6\xD0\xCE\xC4", {{"Content-Type", "text/plain"}, {"Set-Cookie", "Dptech_SSLID=" + Cookie}});
    if (r.Path == "/sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST") return Answer(200, "");
    // A body that does not read as text, so the client logs it as hex, with the cookie already
    // redacted.
    if (r.Path == "/sslvpn/SSLVPN_IP_RUNTIME_CONFIG") return Answer(200, "\xff\xfe session=" + Cookie);
    if (r.Path == "/sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST") return Answer(200, "id " + Cookie);
    if (r.Path == "/sslvpn/SSLVPN_REQUEST_RES") return Answer(200, ConfigXml);
    if (r.Path == "/virtualRequest/SSLVPN_KEEP_ALIVE") return Answer(200, "ok");
    if (r.Path == "/logout/") return Answer(200, "bye");
    return Answer(404);
  };
}

std::unique_ptr<sslvpn::DPTechClient> NewClient(const ScriptedGateway& gw, std::string user = "ops user",
                                                std::string password = "?\?>a", bool trust = true) {
  sslvpn::ClientOptions opts;
  if (trust) opts.RootCAs = dptest::GatewayCert().cert_pem;
  opts.Timeout = std::chrono::seconds(5);
  auto c = sslvpn::DPTechClient::New("127.0.0.1", gw.Port(), user, password, opts);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Subscribes, then drains what is already queued, so only lines logged after construction count;
// Lines strips everything up to the first "] " and accumulates over calls.
struct LogTap {
  LogTap() : Sub(sslvpn::SubscribeLogs()) {
    while (Sub->Lines().try_recv()) {
    }
  }
  std::vector<std::string> Lines() {
    while (auto l = Sub->Lines().try_recv()) Got.push_back(l->substr(l->find("] ") + 2));
    return Got;
  }
  std::unique_ptr<sslvpn::LogSubscription> Sub;
  std::vector<std::string> Got;
};

const rt::Context Bg = rt::Context::background();

}  // namespace

TEST(Login, SendsTheFormKeepsTheCookieAndProbes) {
  ScriptedGateway gw(Gateway());
  auto c = NewClient(gw);
  LogTap tap;
  ASSERT_FALSE(c->Login(Bg));
  EXPECT_EQ(c->CookieVal, Cookie);
  EXPECT_EQ(gw.Lines(), (std::vector<std::string>{
                            "GET /sslvpn/SSLVPN_IP_CONFIG",
                            "GET /virtualRequest/sslvpn_login",
                            "POST /",
                            "GET /portal",  // the 302 after the POST is followed as a GET
                            "GET /sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST",
                            "GET /sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST",
                            "GET /sslvpn/SSLVPN_IP_RUNTIME_CONFIG",
                            "GET /sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST",
                        }));
  auto reqs = gw.Requests();
  // Index 2 is the POST, following the request order checked above.
  auto& post = reqs[2];
  // "?\?>a" is "Pz8+YQ==" in Base64; its "+" and "=" travel escaped.
  EXPECT_EQ(post.Body, "u_name=ops+user&pawd=Pz8%2BYQ%3D%3D&language=1&Submit_temp=Login");
  EXPECT_EQ(post.GetHeader("Content-Type"), "application/x-www-form-urlencoded");
  for (auto& r : reqs) {
    // Every request, probes included, carries these headers.
    EXPECT_EQ(r.GetHeader("User-Agent"), "ZavOdarOruvu") << r.Target;
    EXPECT_EQ(r.GetHeader("Cache-Control"), "no-cache") << r.Target;
  }
  // The first probe carries the cookie that the login set.
  EXPECT_EQ(reqs[4].GetCookie("Dptech_SSLID"), Cookie);

  auto lines = tap.Lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("[Probe] Querying /sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST...\n"));
  EXPECT_TRUE(has("[Probe] /sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST Response Body (GBK/UTF-8):\ntun=udp 中文\n"));
  EXPECT_TRUE(has("[Probe] /sslvpn/SSLVPN_IP_USBKEY_INFO_REQUEST Response Body is empty\n"));
  // The expected hex is built from the body with the cookie replaced by "[redacted]", so redaction
  // happens before hex encoding.
  EXPECT_TRUE(has("[Probe] /sslvpn/SSLVPN_IP_RUNTIME_CONFIG Response Body (raw hex): " +
                  [] {
                    std::string h;
                    for (unsigned char ch : std::string("\xff\xfe session=[redacted]")) h += fmt::format("{:02x}", ch);
                    return h;
                  }() + "\n"));
  bool headers_seen = false;
  for (auto& l : lines) {
    // The cookie is neither in a header map nor in a body, not even as hex.
    EXPECT_EQ(l.find(Cookie), std::string::npos) << l;
    std::string hex;
    for (unsigned char ch : Cookie) hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(l.find(hex), std::string::npos) << l;
    EXPECT_EQ(l.find("Set-Cookie"), std::string::npos) << l;
    if (l.starts_with("[Probe] /sslvpn/SSLVPN_IP_TUN_TYPE_INFO_REQUEST Response Headers: map[")) {
      headers_seen = true;
      EXPECT_NE(l.find("Content-Type:[text/plain]"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(headers_seen);
}

// Answer(0) closes the connection: the client tries the probe by GET, then by POST, logs both
// failures and moves on to the next probe, and Login still succeeds.
TEST(Login, ProbeFailuresOnlyLog) {
  ScriptedGateway gw(Gateway([](const HttpRequest& r) -> std::optional<HttpResponse> {
    // The connection closes unanswered: the GET and the POST both fail in transport.
    if (r.Path == "/sslvpn/SSLVPN_IP_RUNTIME_CONFIG") return Answer(0);
    return std::nullopt;
  }));
  auto c = NewClient(gw);
  LogTap tap;
  ASSERT_FALSE(c->Login(Bg));
  auto lines = tap.Lines();
  auto starts = [&](const std::string& p) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(p); });
  };
  EXPECT_TRUE(starts("[Probe] GET /sslvpn/SSLVPN_IP_RUNTIME_CONFIG failed: ")) << fmt::format("{}", fmt::join(lines, ""));
  EXPECT_TRUE(starts("[Probe] POST /sslvpn/SSLVPN_IP_RUNTIME_CONFIG failed: "));
  EXPECT_TRUE(starts("[Probe] Querying /sslvpn/SSLVPN_IP_SEC_DETECT_REQUEST..."));
}

TEST(Login, Failures) {
  struct Case {
    const char* Name;
    std::string Path;  // the request answered with `Reply`
    HttpResponse Reply;
    std::string Want;
  };
  // A failed request is wrapped with its step's prefix; a 200 without a usable cookie (missing,
  // empty or "deleted") fails with the text of the first DESCRIPTION on a single line, with
  // undecodable bytes and control characters escaped, or "unknown error".
  Case cases[] = {
      {"config page", "/sslvpn/SSLVPN_IP_CONFIG", Answer(500), "failed config request: HTTP request failed with status 500"},
      {"login page", "/virtualRequest/sslvpn_login", Answer(404),
       "failed login page query: HTTP request failed with status 404"},
      {"credentials refused by status", "/", Answer(503), "login request failed: HTTP request failed with status 503"},
      {"deleted cookie, GBK description", "/",
       Answer(200, "<html><DESCRIPTION>\xD5\xCB\xBA\xC5\xB9\xAB\xD3\xC3\xB4\xEF\xB5\xBD\xC9\xCF\xCF\xDE</DESCRIPTION>",
              {{"Set-Cookie", "Dptech_SSLID=deleted; path=/"}}),
       "authentication failed: 账号公用达到上限"},
      {"no cookie, no description", "/", Answer(200, "<html>denied</html>"), "authentication failed: unknown error"},
      {"description over two lines is not one", "/",
       Answer(200, "<DESCRIPTION>first\nline</DESCRIPTION> <DESCRIPTION>bad password</DESCRIPTION><DESCRIPTION>x</DESCRIPTION>"),
       "authentication failed: bad password"},
      {"description that is not GB18030 shows its bytes", "/", Answer(200, "<DESCRIPTION>no\xff</DESCRIPTION>"),
       "authentication failed: no\\xff"},
      {"description with terminal controls", "/",
       Answer(200, "<DESCRIPTION>\x1b[2Jno\r[+] Connected</DESCRIPTION>"),
       "authentication failed: \\x1b[2Jno\\r[+] Connected"},
      {"empty cookie", "/", Answer(200, "", {{"Set-Cookie", "Dptech_SSLID=; path=/"}}), "authentication failed: unknown error"},
  };
  for (auto& c : cases) {
    ScriptedGateway gw(Gateway([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.Path == c.Path) return c.Reply;
      return std::nullopt;
    }));
    auto cl = NewClient(gw);
    auto err = cl->Login(Bg);
    EXPECT_EQ(err.message(), c.Want) << c.Name;
    // No probe runs after a failed login.
    for (auto& l : gw.Lines()) EXPECT_EQ(l.find("SSLVPN_IP_TUN_TYPE_INFO_REQUEST"), std::string::npos) << c.Name;
  }
}

// The password goes only to a gateway whose certificate holds, unless the user said otherwise.
TEST(Login, GatewayCertificate) {
  struct Case {
    const char* Name;
    bool Trust, Insecure, Ok;
  };
  // Without trust or Insecure the TLS handshake fails on the very first request, before the
  // gateway records anything, so the password is never sent.
  Case cases[] = {
      {"unknown certificate refused", false, false, false},
      {"trusted through extra anchors", true, false, true},
      {"verification skipped on request", false, true, true},
  };
  for (auto& c : cases) {
    ScriptedGateway gw(Gateway());
    sslvpn::ClientOptions opts;
    if (c.Trust) opts.RootCAs = dptest::GatewayCert().cert_pem;
    opts.Insecure = c.Insecure;
    auto cl = sslvpn::DPTechClient::New("127.0.0.1", gw.Port(), "u", "p", opts);
    ASSERT_TRUE(cl.has_value());
    auto err = (*cl)->Login(Bg);
    EXPECT_EQ(!err, c.Ok) << c.Name << ": " << err.message();
    if (!c.Ok) {
      EXPECT_TRUE(err.message().starts_with("failed config request: ")) << err.message();
      EXPECT_TRUE(gw.Requests().empty()) << c.Name;
    }
  }
}

TEST(GetIPConfig, FillsAddressSAsAndRoutes) {
  ScriptedGateway gw(Gateway());
  auto c = NewClient(gw);
  ASSERT_FALSE(c->Login(Bg));
  // Routes keep the XML order, including the one written as signed numbers.
  ASSERT_FALSE(c->GetIPConfig(Bg));
  EXPECT_TRUE(c->HasLegacyConfigParsed);
  EXPECT_EQ(c->ProtocolVersion, 1);
  EXPECT_EQ(c->AssignedIP.text(), "11.0.0.10");
  EXPECT_EQ(c->SubnetMask, (std::array<uint8_t, 4>{255, 255, 255, 0}));
  std::vector<std::string> routes;
  for (auto& r : c->Routes) routes.push_back(r.Net().text());
  EXPECT_EQ(routes, (std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8", "192.168.1.0/24"}));
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(c->OutboundSA.SPI, 0xffffffffu);
  EXPECT_EQ(c->OutboundSA.AESKey, bytes("0123456789abcdef"));
  EXPECT_EQ(c->OutboundSA.HMACKey, bytes("out-hmac-key"));
  EXPECT_EQ(c->OutboundSA.LocalPort, 40000);
  EXPECT_EQ(c->OutboundSA.RemotePort, 4500);
  EXPECT_EQ(c->InboundSA.SPI, 0x12345678u);
  EXPECT_EQ(c->InboundSA.AESKey, bytes("fedcba9876543210"));
  EXPECT_EQ(c->InboundSA.HMACKey, bytes("in-hmac"));
  // The gateway writes its own view: our inbound SA's sport is the remote port.
  EXPECT_EQ(c->InboundSA.LocalPort, 40001);
  EXPECT_EQ(c->InboundSA.RemotePort, 4501);
  // With HasLegacyConfigParsed set, GetRoutes and GetSA return without sending any request.
  auto n = gw.Requests().size();
  EXPECT_FALSE(c->GetRoutes(Bg));
  EXPECT_FALSE(c->GetSA(Bg));
  EXPECT_EQ(gw.Requests().size(), n);  // nothing left to fetch
}

TEST(GetIPConfig, Failures) {
  struct Case {
    const char* Name;
    HttpResponse Reply;
    std::string Want;
  };
  // Matched by prefix because the XML error goes on with an offset; on any failure
  // HasLegacyConfigParsed stays false.
  Case cases[] = {
      {"status", Answer(500), "failed to request legacy config: HTTP request failed with status 500"},
      {"malformed XML", Answer(200, "<TUN_INFO net=\"1\" mask=\"0\"><SA_OUT>"),
       "failed to parse legacy XML config: XML syntax error at offset "},
      {"no configuration at all", Answer(200, ""), "failed to parse legacy XML config: no TUN_INFO element"},
  };
  for (auto& c : cases) {
    ScriptedGateway gw(Gateway([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.Path == "/sslvpn/SSLVPN_REQUEST_RES") return c.Reply;
      return std::nullopt;
    }));
    auto cl = NewClient(gw);
    ASSERT_FALSE(cl->Login(Bg));
    auto err = cl->GetIPConfig(Bg);
    EXPECT_TRUE(err.message().starts_with(c.Want)) << c.Name << ": " << err.message();
    EXPECT_FALSE(cl->HasLegacyConfigParsed) << c.Name;
  }
}

TEST(KeepAlive, ExpiredSessionTest) {
  struct Case {
    const char* Name;
    HttpResponse Reply;
    std::string Want;  // "" ok, "expired", else the message
  };
  // Expiry is a login page in the body, matched without regard to case, the Dptech_SSLID cookie
  // emptied (spaces ignored), "deleted" in any case, or removed by Max-Age=0, a 401, 403 or 410,
  // or a redirect to the login page; another cookie's change does not count, and other error
  // statuses give a plain error.
  Case cases[] = {
      {"alive", Answer(200, "ok"), ""},
      {"login page in a 200", Answer(200, "<form action=\"/virtualRequest/sslvpn_login\">"), "expired"},
      {"login page, upper case", Answer(200, "SSLVPN_LOGIN"), "expired"},
      {"cookie emptied", Answer(200, "ok", {{"Set-Cookie", " Dptech_SSLID= ; path=/"}}), "expired"},
      {"cookie deleted", Answer(200, "ok", {{"Set-Cookie", "Dptech_SSLID=DELETED; path=/"}}), "expired"},
      {"cookie removed from the jar", Answer(200, "ok", {{"Set-Cookie", "Dptech_SSLID=x; Max-Age=0; path=/"}}), "expired"},
      {"another cookie emptied", Answer(200, "ok", {{"Set-Cookie", "other=; path=/"}}), ""},
      {"401", Answer(401), "expired"},
      {"403", Answer(403), "expired"},
      {"410", Answer(410), "expired"},
      {"redirected to the login page", Answer(302, "", {{"Location", "/virtualRequest/sslvpn_login"}}), "expired"},
      {"server error", Answer(500), "keep-alive failed with status 500"},
  };
  for (auto& c : cases) {
    ScriptedGateway gw(Gateway([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.Path == "/virtualRequest/SSLVPN_KEEP_ALIVE") return c.Reply;
      return std::nullopt;
    }));
    auto cl = NewClient(gw);
    ASSERT_FALSE(cl->Login(Bg)) << c.Name;
    auto err = cl->KeepAlive(Bg);
    if (c.Want.empty())
      EXPECT_FALSE(err) << c.Name << ": " << err.message();
    else if (c.Want == "expired")
      EXPECT_TRUE(rt::is(err, sslvpn::ErrSessionExpired)) << c.Name << ": " << err.message();
    else
      EXPECT_EQ(err.message(), c.Want) << c.Name;
    auto reqs = gw.Requests();
    // The keep-alive is a POST carrying the login's cookie.
    auto ka = std::find_if(reqs.begin(), reqs.end(), [](auto& r) { return r.Path == "/virtualRequest/SSLVPN_KEEP_ALIVE"; });
    ASSERT_NE(ka, reqs.end());
    EXPECT_EQ(ka->Method, "POST");
    EXPECT_EQ(ka->GetCookie("Dptech_SSLID"), Cookie);
  }
}

TEST(Logout, StatusAndStaleSessions) {
  struct Case {
    const char* Name;
    HttpResponse Reply;
    std::string Want;
  };
  // A redirect is followed (to /bye) and counts as success; 401, 403 and 410 mean the session is
  // already gone.
  Case cases[] = {
      {"ok", Answer(200, "bye"), ""},
      {"redirect", Answer(302, "", {{"Location", "/bye"}}), ""},
      {"gone", Answer(401), "expired"},
      {"forbidden", Answer(403), "expired"},
      {"410", Answer(410), "expired"},
      {"server error", Answer(500), "logout failed with status 500"},
  };
  for (auto& c : cases) {
    ScriptedGateway gw(Gateway([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.Path == "/logout/") return c.Reply;
      if (r.Path == "/bye") return Answer(200, "bye");
      return std::nullopt;
    }));
    // A stale session of an earlier run: no login, only its cookie.
    auto cl = NewClient(gw);
    // No login: the call sends GET /logout/ with only the given cookie, as the checks below
    // confirm.
    auto err = cl->LogoutSession(Bg, "stale-1");
    if (c.Want.empty())
      EXPECT_FALSE(err) << c.Name << ": " << err.message();
    else if (c.Want == "expired")
      EXPECT_TRUE(rt::is(err, sslvpn::ErrSessionExpired)) << c.Name << ": " << err.message();
    else
      EXPECT_EQ(err.message(), c.Want) << c.Name;
    auto reqs = gw.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Method + " " + reqs[0].Target, "GET /logout/");
    EXPECT_EQ(reqs[0].GetCookie("Dptech_SSLID"), "stale-1") << c.Name;
  }
}

TEST(Client, TransportErrorsAreNotExpiry) {
  // Nothing listens on the port any more.
  std::string port;
  {
    ScriptedGateway gw(Gateway());
    port = gw.Port();
  }
  auto cl = sslvpn::DPTechClient::New("127.0.0.1", port, "u", "p", {});
  ASSERT_TRUE(cl.has_value());
  // A refused connection gives an error, but never ErrSessionExpired, so callers can tell an
  // outage from an expired session.
  EXPECT_TRUE((*cl)->KeepAlive(Bg));
  EXPECT_FALSE(rt::is((*cl)->KeepAlive(Bg), sslvpn::ErrSessionExpired));
  EXPECT_TRUE((*cl)->Logout(Bg));
  EXPECT_FALSE(rt::is((*cl)->Logout(Bg), sslvpn::ErrSessionExpired));
  EXPECT_EQ((*cl)->BaseURL, "https://127.0.0.1:" + port);
  auto v6 = sslvpn::DPTechClient::New("2001:db8::1", "8443", "u", "p", {});
  // IPv6 literals are bracketed in the URL and in HostPort, and a literal gives exactly one
  // address.
  EXPECT_EQ((*v6)->BaseURL, "https://[2001:db8::1]:8443");
  // The tunnel's view of the same gateway: its host, port and literal address.
  EXPECT_EQ((*v6)->Gateway.HostPort(), "[2001:db8::1]:8443");
  EXPECT_EQ((*v6)->Gateway.IPs.size(), 1u);
  auto named = sslvpn::DPTechClient::New("vpn.example", "443", "u", "p", {});
  EXPECT_EQ((*named)->Gateway.HostPort(), "vpn.example:443");
  // A host name gives no IPv4 address here.
  EXPECT_FALSE((*named)->Gateway.IPv4());
}

