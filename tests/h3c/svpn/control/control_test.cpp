#include "tests/support/logs.hpp"
#include "h3c/svpn/control/control.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/rt/text.hpp"
#include "tests/h3c/svpn/tls_peer.hpp"

using namespace h3c::svpn::control;
using namespace std::chrono_literals;

namespace {

struct Req {
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
      if (rt::to_lower(k) == rt::to_lower(name)) out.push_back(v);
    return out;
  }
  std::string get(std::string_view name) const {
    auto v = all(name);
    return v.empty() ? "" : v[0];
  }
};

std::optional<Req> readRequest(rt::Stream& s) {
  std::string head = testpeer::readUntil(s, "\r\n\r\n", 1 << 16);
  if (!head.ends_with("\r\n\r\n")) return std::nullopt;
  Req r;
  auto lines = rt::split_any(head, "\r\n");
  auto first = rt::split_any(lines[0], " ");
  if (first.size() < 2) return std::nullopt;
  r.method = first[0];
  r.path = first[1];
  for (size_t i = 1; i < lines.size(); i++) {
    auto c = lines[i].find(':');
    if (c != std::string::npos) r.headers.emplace_back(lines[i].substr(0, c), rt::trim(lines[i].substr(c + 1)));
  }
  if (auto cl = r.get("Content-Length"); !cl.empty()) {
    r.body.resize(std::stoul(cl));
    if (!r.body.empty() && !rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(r.body.data()), r.body.size()))) return std::nullopt;
  }
  return r;
}

std::string response(int status, std::string_view reason, std::vector<std::string> headers, std::string_view body) {
  std::string r = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (auto& h : headers) r += h + "\r\n";
  r += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  r += body;
  return r;
}

const std::string kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<data><gatewayinfo>"
    "<auth><supportPassword> TRUE </supportPassword><supportCert>1</supportCert><supportvldimg>false</supportvldimg>"
    "<unknown>x</unknown></auth>"
    "<url><login>/custom/login.cgi</login><logout>/custom/logout.cgi</logout><checkonline> /chk </checkonline></url>"
    "</gatewayinfo></data>";

// A scripted HTTPS gateway: every request is recorded and answered by `route`.
class Gateway {
 public:
  using Route = std::function<std::string(const Req&)>;
  explicit Gateway(Route route)
      : route_(std::move(route)), peer_([this](rt::TlsStream& s) {
          auto r = readRequest(s);
          if (!r) return;
          {
            std::lock_guard lk(mu_);
            reqs_.push_back(*r);
          }
          std::string resp = route_(*r);
          if (resp == "HANG") {
            uint8_t b;
            s.set_read_deadline(rt::Clock::now() + 5s);
            (void)s.read(rt::Bytes(&b, 1));
            return;
          }
          testpeer::writeAll(s, resp);
          // Let the client read everything before the connection goes.
          uint8_t b;
          s.set_read_deadline(rt::Clock::now() + 2s);
          (void)s.read(rt::Bytes(&b, 1));
        }) {}
  std::string base() const { return "https://127.0.0.1:" + peer_.port(); }
  std::vector<Req> requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  void stop() { peer_.stop(); }

 private:
  Route route_;
  std::mutex mu_;
  std::vector<Req> reqs_;
  testpeer::Peer peer_;
};

std::string okLogin(const Req& r) {
  if (r.path == "/svpn/index.cgi")
    return response(302, "Found", {"Location: https://elsewhere.test/portal", "Set-Cookie: probe=p1; Path=/"}, "");
  if (r.path == "/client_getinfo.cgi") return response(200, "OK", {}, kInfo);
  if (r.path == "/custom/login.cgi" || r.path == "/_xml/login.cgi")
    return response(200, "OK", {"Set-Cookie: lang=cn; Path=/", "Set-Cookie: foo=bar; svpnginfo=S3cr3tC00kie; Path=/"},
                    "<?xml version=\"1.0\"?>\n<data><result> success </result><private> pv </private><URL>/u</URL></data>");
  if (r.path == "/custom/logout.cgi" || r.path == "/_xml/logout.cgi") return response(200, "OK", {}, "bye");
  return response(404, "Not Found", {}, "");
}

using Logs = testsupport::LogRecorder;

std::unique_ptr<Client> newClient(const std::string& base, Logs* logs = nullptr, rt::Duration timeout = 5s) {
  auto c = Client::New(base, true, timeout, nullptr, logs ? logs->sink() : rt::Logf{});
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

TEST(Control, BaseURL) {
  struct Case {
    std::string in, base, err;
  };
  std::vector<Case> cases = {
      {"https://gw.test:8443/", "https://gw.test:8443", ""},
      {"https://gw.test:8443///", "https://gw.test:8443", ""},
      {"https://gw.test/portal/index.html", "https://gw.test", ""},
      {"http://10.0.0.1", "http://10.0.0.1", ""},
      {"https://[2001:db8::1]:443/x", "https://[2001:db8::1]:443", ""},
      {"", "", "control: BaseURL is required"},
      {"gw.test:443", "", "control: BaseURL must be absolute (got \"gw.test:443\")"},
      {"/relative/", "", "control: BaseURL must be absolute (got \"/relative\")"},
      {"https://", "", "control: BaseURL must be absolute (got \"https:\")"},
      {"://gw.test", "", "control: parse BaseURL: "},
      {"https://gw.test\n/", "", "control: parse BaseURL: "},
      {"https://gw.test:99999999/", "", "control: parse BaseURL: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto cl = Client::New(c.in, false, 0s);
    if (c.err.empty()) {
      ASSERT_TRUE(cl.has_value()) << cl.error().message();
      EXPECT_EQ((*cl)->Base(), c.base);
    } else {
      ASSERT_FALSE(cl.has_value());
      EXPECT_EQ(cl.error().message().substr(0, c.err.size()), c.err) << cl.error().message();
    }
  }
}

TEST(Control, LoginDocumentAndFormEncoding) {
  LoginRequest r{"alice", "p&ss <w>rd \"q\" 'x'", "", "CN", "Windows", "", "true", ""};
  auto x = buildLoginXML(r);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x,
            "<data><username>alice</username><password>p&amp;ss &lt;w&gt;rd &#34;q&#34; &#39;x&#39;</password>"
            "<vldCode></vldCode><language>CN</language><OS>Windows</OS><macAddress></macAddress>"
            "<supportChallengePwd>true</supportChallengePwd><private></private></data>");
  EXPECT_EQ(formEncode("request", "<a b>&x=~y_z-1.2/é"), "request=%3Ca+b%3E%26x%3D~y_z-1.2%2F%C3%A9");
  // Control characters and broken UTF-8 cannot travel in XML.
  auto y = buildLoginXML({"u\x01", std::string("\xff", 1), "", "", "", "\t\n", "", "中"});
  ASSERT_TRUE(y.has_value());
  EXPECT_NE(y->find("<username>u\xEF\xBF\xBD</username>"), std::string::npos);
  EXPECT_NE(y->find("<password>\xEF\xBF\xBD</password>"), std::string::npos);
  EXPECT_NE(y->find("<macAddress>&#x9;&#xA;</macAddress>"), std::string::npos);
  EXPECT_NE(y->find("<private>中</private>"), std::string::npos);
}

TEST(Control, LoginReplyParsing) {
  struct Case {
    std::string body;
    bool ok;
    std::string result, priv;
  };
  std::vector<Case> cases = {
      {"<data><result>Success</result><private>p</private></data>", true, "Success", "p"},
      {"  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<data><result> success\n</result></data>  ", true, "success", ""},
      {"garbage before <data><result>ok</result><private> x </private><URL>/u</URL></data>", true, "ok", "x"},
      {"<data><result><![CDATA[Failure]]></result></data>", true, "Failure", ""},
      {"<other><result>Success</result></other>", false, "", ""},
      {"<data><result>Success</result>", false, "", ""},
      {"", false, "", ""},
      {"not xml at all", false, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parseLoginResponse(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->result, c.result);
      EXPECT_EQ(r->priv, c.priv);
    }
  }
}

TEST(Control, GatewayInfoParsing) {
  auto g = parseGatewayInfo(kInfo);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_TRUE(g->SupportPassword);
  EXPECT_FALSE(g->SupportCert);  // "1" is not "true"
  EXPECT_FALSE(g->SupportVldImg);
  EXPECT_FALSE(g->SupportDKey);  // missing
  EXPECT_EQ(g->LoginURL, "/custom/login.cgi");
  EXPECT_EQ(g->LogoutURL, "/custom/logout.cgi");
  EXPECT_EQ(g->CheckOnlineURL, " /chk ");  // URLs are taken as they are
  EXPECT_EQ(g->ChallengeURL, "");

  auto wrongRoot = parseGatewayInfo("<gatewayinfo/>");
  ASSERT_FALSE(wrongRoot.has_value());
  EXPECT_EQ(wrongRoot.error().message(), "expected element type <data> but have <gatewayinfo>");
  EXPECT_FALSE(parseGatewayInfo("<data><gatewayinfo>").has_value());
  auto empty = parseGatewayInfo("<data/>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->LoginURL, "");
}

TEST(Control, LoginAndLogoutConversation) {
  Gateway gw(okLogin);
  Logs logs;
  auto c = newClient(gw.base() + "/ignored/path/", &logs);
  auto s = c->Connect(rt::Context::background(), "alice", "pa ss&<", "", "", "", "00-11-22-33-44-55", "");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->SvpnGInfo, "S3cr3tC00kie");
  EXPECT_EQ(s->Result, "success");
  EXPECT_EQ(s->Private, "pv");
  EXPECT_TRUE(s->Gateway.SupportPassword);
  EXPECT_EQ(s->Gateway.LogoutURL, "/custom/logout.cgi");

  ASSERT_FALSE(c->Logout(rt::Context::background(), s->Gateway.LogoutURL, s->SvpnGInfo));
  gw.stop();

  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 4u);  // the redirect was not followed
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /svpn/index.cgi");
  EXPECT_EQ(reqs[0].get("User-Agent"), "SSLVPN-Client/3.0");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /client_getinfo.cgi");
  EXPECT_EQ(reqs[1].get("User-Agent"), "SSLVPN-Client/7.0");
  EXPECT_EQ(reqs[1].get("Cookie"), "probe=p1");  // the probe's cookie stays in the jar

  const Req& login = reqs[2];
  EXPECT_EQ(login.method + " " + login.path, "POST /custom/login.cgi");
  EXPECT_EQ(login.get("User-Agent"), "SSLVPN-Client/7.0");
  EXPECT_TRUE(login.all("Content-Type").empty());
  EXPECT_TRUE(login.all("Accept").empty());
  auto xml = buildLoginXML({"alice", "pa ss&<", "", "CN", "Windows", "00-11-22-33-44-55", "true", ""});
  EXPECT_EQ(login.body, formEncode("request", *xml));
  EXPECT_EQ(login.body.rfind("request=%3Cdata%3E%3Cusername%3Ealice%3C%2Fusername%3E%3Cpassword%3E", 0), 0u);
  EXPECT_NE(login.body.find("pa+ss%26amp%3B%26lt%3B"), std::string::npos);

  const Req& logout = reqs[3];
  EXPECT_EQ(logout.method + " " + logout.path, "GET /custom/logout.cgi");
  EXPECT_EQ(logout.get("User-Agent"), "SSLVPN-Client/7.0");
  EXPECT_EQ(logout.get("Accept-Language"), "zh-cn");
  EXPECT_EQ(logout.get("Connection"), "Keep-Alive");
  ASSERT_EQ(logout.all("Cookie").size(), 1u);
  EXPECT_NE(logout.get("Cookie").find("svpnginfo=S3cr3tC00kie"), std::string::npos);
  EXPECT_NE(logout.get("Cookie").find("probe=p1"), std::string::npos);

  EXPECT_TRUE(logs.has("control: index.cgi -> 302 (https://elsewhere.test/portal)"));
  EXPECT_TRUE(logs.hasPrefix("control: login succeeded"));
  for (auto& l : logs.lines) {
    EXPECT_EQ(l.find("S3cr3tC00kie"), std::string::npos) << l;
    EXPECT_EQ(l.find("pa ss"), std::string::npos) << l;
  }
}

TEST(Control, LoginOutcomes) {
  struct Case {
    std::string name;
    Gateway::Route route;
    std::string want;  // "" = success; a trailing '*' matches a prefix
  };
  auto override = [](std::string path, std::string resp) {
    return [path, resp](const Req& r) { return r.path == path ? resp : okLogin(r); };
  };
  std::vector<Case> cases = {
      {"failure result",
       override("/custom/login.cgi",
                response(200, "OK", {"Set-Cookie: svpnginfo=abc"}, "<data><result>Failure</result></data>")),
       "control: login failed: \"Failure\""},
      {"no cookie", override("/custom/login.cgi", response(200, "OK", {"Set-Cookie: other=1"}, "<data/>")),
       "control: login: no svpnginfo cookie in response"},
      {"empty cookie", override("/custom/login.cgi", response(200, "OK", {"Set-Cookie: svpnginfo=; Path=/"}, "<data/>")),
       "control: login: no svpnginfo cookie in response"},
      {"login status", override("/custom/login.cgi", response(500, "Oops", {}, "")), "control: login: unexpected status 500"},
      {"login redirect is not followed", override("/custom/login.cgi", response(302, "Found", {"Location: /custom/login.cgi"}, "")),
       "control: login: unexpected status 302"},
      {"unparsable reply", override("/custom/login.cgi", response(200, "OK", {"Set-Cookie: svpnginfo=abc"}, "<html>")),
       "control: parse login reply: *"},
      {"info status", override("/client_getinfo.cgi", response(404, "Not Found", {}, "")),
       "control: client_getinfo.cgi: unexpected status 404"},
      {"info wrong root", override("/client_getinfo.cgi", response(200, "OK", {}, "<html><body/></html>")),
       "control: parse gatewayinfo: expected element type <data> but have <html>"},
      {"info without login url goes to the default",
       [](const Req& r) {
         if (r.path == "/client_getinfo.cgi") return response(200, "OK", {}, "<data><gatewayinfo/></data>");
         if (r.path == "/custom/login.cgi") return response(500, "wrong", {}, "");
         return okLogin(r);
       },
       ""},
      {"failed index probe is tolerated", override("/svpn/index.cgi", "NOT HTTP AT ALL\r\n\r\n"), ""},
      {"info body over 1 MiB is cut, not waited for",
       override("/client_getinfo.cgi", response(200, "OK", {}, "<data>" + std::string(3 << 20, ' ') + "</data>")),
       "control: parse gatewayinfo: *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(c.route);
    Logs logs;
    auto cl = newClient(gw.base(), &logs);
    auto s = cl->Connect(rt::Context::background(), "bob", "pw", "", "", "", "", "");
    if (c.want.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->SvpnGInfo, "S3cr3tC00kie");
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
    }
    if (c.name == "failed index probe is tolerated") {
      EXPECT_TRUE(logs.hasPrefix("control: index probe failed: control: GET /svpn/index.cgi: ")) << logs.lines.size();
    }
    if (c.name == "info without login url goes to the default") {
      auto reqs = gw.requests();
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(reqs.back().path, "/_xml/login.cgi");
    }
  }

  Gateway gw(okLogin);
  auto cl = newClient(gw.base());
  EXPECT_EQ(cl->Connect(rt::Context::background(), "", "pw", "", "", "", "", "").error().message(),
            "control: User is required");
  EXPECT_TRUE(gw.requests().empty());
}

TEST(Control, Verification) {
  Gateway gw(okLogin);
  Logs logs;
  auto strict = Client::New(gw.base(), false, 5s, nullptr, logs.sink());
  ASSERT_TRUE(strict.has_value());
  auto s = (*strict)->Connect(rt::Context::background(), "bob", "pw", "", "", "", "", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("control: GET /client_getinfo.cgi: ", 0), 0u) << s.error().message();
  EXPECT_NE(s.error().message().find("certificate"), std::string::npos) << s.error().message();
  EXPECT_TRUE(logs.hasPrefix("control: index probe failed: "));

  // The same gateway with its certificate trusted.
  https::Options opts;
  opts.Timeout = 5s;
  opts.ExtraRootCAs = testpeer::cert().cert_pem;
  auto hc = https::Client::New(std::move(opts));
  ASSERT_TRUE(hc.has_value()) << hc.error().message();
  auto trusted = Client::New(gw.base(), false, 5s, *hc);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE((*trusted)->Connect(rt::Context::background(), "bob", "pw", "", "", "", "", "").has_value());
}

TEST(Control, TimeoutsAndCancellation) {
  Gateway gw([](const Req& r) -> std::string {
    if (r.path == "/client_getinfo.cgi") return "HANG";
    return okLogin(r);
  });
  auto c = newClient(gw.base(), nullptr, 300ms);
  auto start = rt::Clock::now();
  auto g = c->GatewayInfoGET(rt::Context::background());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message().rfind("control: GET /client_getinfo.cgi: ", 0), 0u) << g.error().message();
  EXPECT_TRUE(rt::is(g.error(), rt::ErrTimeout)) << g.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2s);

  auto slow = newClient(gw.base(), nullptr, 30s);
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  start = rt::Clock::now();
  g = slow->GatewayInfoGET(ctx);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(rt::is(g.error(), rt::ErrCanceled)) << g.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2500ms);

  auto [dctx, dcancel] = rt::Context::background().with_timeout(200ms);
  g = slow->GatewayInfoGET(dctx);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(rt::is(g.error(), rt::ErrDeadlineExceeded)) << g.error().message();
  dcancel();
}

TEST(Control, BodyTimeoutIsAReadError) {
  Gateway gw([](const Req& r) -> std::string {
    if (r.path == "/client_getinfo.cgi") return "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<data>";
    return okLogin(r);
  });
  auto c = newClient(gw.base(), nullptr, 400ms);
  auto g = c->GatewayInfoGET(rt::Context::background());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message().rfind("control: read gatewayinfo: ", 0), 0u) << g.error().message();
  EXPECT_TRUE(rt::is(g.error(), rt::ErrTimeout));
}

TEST(Control, ProxyEnvironmentIsIgnored) {
  Gateway gw(okLogin);
  // A proxy that does not exist: the request must not try it.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto c = newClient(gw.base());
  auto g = c->GatewayInfoGET(rt::Context::background());
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(g.has_value()) << g.error().message();
}

TEST(Control, LogoutOutcomes) {
  Gateway gw([](const Req& r) {
    if (r.path == "/gone.cgi") return response(404, "Not Found", {}, "");
    return okLogin(r);
  });
  auto c = newClient(gw.base());
  EXPECT_FALSE(c->Logout(rt::Context::background(), "", ""));
  EXPECT_EQ(c->Logout(rt::Context::background(), "/gone.cgi", "x").message(), "control: logout: unexpected status 404");
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/_xml/logout.cgi");
  EXPECT_TRUE(reqs[0].all("Cookie").empty());
  gw.stop();

  auto dead = newClient("https://127.0.0.1:1", nullptr, 2s);
  auto err = dead->Logout(rt::Context::background(), "", "x");
  EXPECT_EQ(err.message().rfind("control: logout: ", 0), 0u) << err.message();
}

}  // namespace
