/*
 * Tests the SVPN control client against a scripted HTTPS gateway on the loopback address. Req and
 * ReadRequest parse each request the client sends, Response builds the raw replies, and Gateway
 * wraps a TLS test peer that records every parsed request under a mutex before answering it
 * through a route function. OkLogin scripts a successful conversation, and most cases reuse it
 * with a single path overridden. The tests check base URL parsing, the login XML and form
 * encoding, reply parsing, the full request sequence, error messages, certificate checking,
 * timeouts and cancellation, proxy variables and logout.
 */
#include "tests/support/logs.hpp"
#include "h3c/svpn/control/control.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/rt/text.hpp"
#include "tests/h3c/svpn/tls_peer.hpp"

using namespace h3c::svpn::control;
using namespace std::chrono_literals;

namespace {

// One request as the peer saw it; headers keep their original names, order and duplicates.
struct Req {
  std::string Method, Path;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Matching ignores case, and every value is returned in arrival order, so a test can tell a
  // header that is missing or repeated from one sent exactly once.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : Headers)
      if (rt::to_lower(k) == rt::to_lower(name)) out.push_back(v);
    return out;
  }
  // Yields the first value, or "" when the header is absent, so an absent header and an empty one
  // look the same.
  std::string Get(std::string_view name) const {
    auto v = All(name);
    return v.empty() ? "" : v[0];
  }
};

// Reads the head up to 64 KiB (1 << 16) and then exactly Content-Length body bytes; nullopt means
// the head never ended, the request line had fewer than two words, or the body came up short.
std::optional<Req> ReadRequest(rt::Stream& s) {
  std::string head = testpeer::ReadUntil(s, "\r\n\r\n", 1 << 16);
  if (!head.ends_with("\r\n\r\n")) return std::nullopt;
  Req r;
  auto lines = rt::split_any(head, "\r\n");
  auto first = rt::split_any(lines[0], " ");
  if (first.size() < 2) return std::nullopt;
  r.Method = first[0];
  r.Path = first[1];
  // Starts at 1 to skip the request line; lines without a colon are ignored and values are
  // trimmed.
  for (size_t i = 1; i < lines.size(); i++) {
    auto c = lines[i].find(':');
    if (c != std::string::npos) r.Headers.emplace_back(lines[i].substr(0, c), rt::trim(lines[i].substr(c + 1)));
  }
  // Only a Content-Length body is read, so a request without that header has an empty Body here.
  if (auto cl = r.Get("Content-Length"); !cl.empty()) {
    r.Body.resize(std::stoul(cl));
    if (!r.Body.empty() && !rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(r.Body.data()), r.Body.size()))) return std::nullopt;
  }
  return r;
}

// Content-Length and Connection: close are always appended, so callers pass only extra headers;
// for example, Response(404, "Not Found", {}, "") yields the status line, "Content-Length: 0", the
// close header and a blank line.
std::string Response(int status, std::string_view reason, std::vector<std::string> headers, std::string_view body) {
  std::string r = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (auto& h : headers) r += h + "\r\n";
  r += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  r += body;
  return r;
}

// The padded " TRUE ", the "1", the unknown element and the padded checkonline URL let
// GatewayInfoParsing show which values are trimmed and which are taken as they are.
const std::string Info =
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
  // The peer runs this handler once for each connection, so each connection carries one request;
  // an unparsable request just closes it.
  explicit Gateway(Route route)
      : route_(std::move(route)), peer_([this](rt::TlsStream& s) {
          auto r = ReadRequest(s);
          if (!r) return;
          {
            // The handler runs on the peer's thread while the test reads Requests(), hence the
            // lock; route_ is then called outside it.
            std::lock_guard lk(mu_);
            reqs_.push_back(*r);
          }
          std::string resp = route_(*r);
          // "HANG" is a sentinel: nothing is written and the peer waits up to 5s, so only the
          // client's own timeout, cancellation or deadline can end the request sooner.
          if (resp == "HANG") {
            uint8_t b;
            s.set_read_deadline(rt::Clock::now() + 5s);
            (void)s.read(rt::Bytes(&b, 1));
            return;
          }
          testpeer::WriteAll(s, resp);
          // Let the client read everything before the connection goes.
          uint8_t b;
          // Waiting up to 2s for a byte or a close keeps the socket open until the client has read
          // the whole reply.
          s.set_read_deadline(rt::Clock::now() + 2s);
          (void)s.read(rt::Bytes(&b, 1));
        }) {}
  std::string Base() const { return "https://127.0.0.1:" + peer_.Port(); }
  // Returns a copy, so the result is still usable after Stop.
  std::vector<Req> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  void Stop() { peer_.Stop(); }

 private:
  Route route_;
  std::mutex mu_;
  std::vector<Req> reqs_;
  // Members are built in declaration order and destroyed in reverse, so route_, mu_ and reqs_
  // exist before peer_ starts calling the handler and outlive it.
  testpeer::Peer peer_;
};

// The 302 probe reply carries an ESC sequence in Location and a probe cookie. The login reply sets
// svpnginfo after foo=bar inside one Set-Cookie header, and the tests expect the client to find it
// there.
std::string OkLogin(const Req& r) {
  if (r.Path == "/svpn/index.cgi")
    return Response(302, "Found", {"Location: https://elsewhere.test/portal\x1b[2J", "Set-Cookie: probe=p1; Path=/"}, "");
  if (r.Path == "/client_getinfo.cgi") return Response(200, "OK", {}, Info);
  // Both the gateway-advertised login path and the /_xml default are answered, so either choice by
  // the client succeeds.
  if (r.Path == "/custom/login.cgi" || r.Path == "/_xml/login.cgi")
    return Response(200, "OK", {"Set-Cookie: lang=cn; Path=/", "Set-Cookie: foo=bar; svpnginfo=S3cr3tC00kie; Path=/"},
                    "<?xml version=\"1.0\"?>\n<data><result> success </result><private> pv </private><URL>/u</URL></data>");
  if (r.Path == "/custom/logout.cgi" || r.Path == "/_xml/logout.cgi") return Response(200, "OK", {}, "bye");
  // Any other path gets 404.
  return Response(404, "Not Found", {}, "");
}

using Logs = testsupport::LogRecorder;

// Passes true for the flag that the Verification test shows turning off certificate checks, which
// is needed against the test peer's certificate; logging goes to the recorder only when one is
// given.
std::unique_ptr<Client> NewClient(const std::string& base, Logs* logs = nullptr, rt::Duration timeout = 5s) {
  auto c = Client::New(base, true, timeout, nullptr, logs ? logs->Sink() : rt::Logf{});
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

// Base() keeps only the scheme and the authority, dropping any path and trailing slashes; parser
// errors are matched only by their prefix because the rest of the message comes from the URL
// parser.
TEST(Control, BaseURL) {
  struct Case {
    std::string In, Base, Err;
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
    SCOPED_TRACE(c.In);
    // The timeout is 0s here because these cases never send a request.
    auto cl = Client::New(c.In, false, 0s);
    if (c.Err.empty()) {
      ASSERT_TRUE(cl.has_value()) << cl.error().message();
      EXPECT_EQ((*cl)->Base(), c.Base);
    } else {
      ASSERT_FALSE(cl.has_value());
      EXPECT_EQ(cl.error().message().substr(0, c.Err.size()), c.Err) << cl.error().message();
    }
  }
}

TEST(Control, LoginDocumentAndFormEncoding) {
  // The fields go in the same order as the BuildLoginXml call in the conversation test: user,
  // password, vldCode, language, OS, MAC address, supportChallengePwd, private.
  LoginRequest r{"alice", "p&ss <w>rd \"q\" 'x'", "", "CN", "Windows", "", "true", ""};
  auto x = BuildLoginXml(r);
  ASSERT_TRUE(x.has_value());
  // & < > are written as named entities and the quotes as numeric ones, so a password such as
  // "p&ss" becomes p&amp;ss.
  EXPECT_EQ(*x,
            "<data><username>alice</username><password>p&amp;ss &lt;w&gt;rd &#34;q&#34; &#39;x&#39;</password>"
            "<vldCode></vldCode><language>CN</language><OS>Windows</OS><macAddress></macAddress>"
            "<supportChallengePwd>true</supportChallengePwd><private></private></data>");
  // Space becomes +, reserved characters and UTF-8 bytes are percent-encoded (é becomes %C3%A9),
  // and ~ _ - . stay as they are.
  EXPECT_EQ(FormEncode("request", "<a b>&x=~y_z-1.2/é"), "request=%3Ca+b%3E%26x%3D~y_z-1.2%2F%C3%A9");
  // Control characters and broken UTF-8 cannot travel in XML.
  auto y = BuildLoginXml({"u\x01", std::string("\xff", 1), "", "", "", "\t\n", "", "中"});
  ASSERT_TRUE(y.has_value());
  EXPECT_NE(y->find("<username>u\xEF\xBF\xBD</username>"), std::string::npos);
  EXPECT_NE(y->find("<password>\xEF\xBF\xBD</password>"), std::string::npos);
  EXPECT_NE(y->find("<macAddress>&#x9;&#xA;</macAddress>"), std::string::npos);
  EXPECT_NE(y->find("<private>中</private>"), std::string::npos);
}

// Leading text and an XML declaration are tolerated, result is trimmed and CDATA is unwrapped, but
// the root must be <data> and it must be closed.
TEST(Control, LoginReplyParsing) {
  struct Case {
    std::string Body;
    bool Ok;
    std::string Result, Priv;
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
    SCOPED_TRACE(c.Body);
    auto r = ParseLoginResponse(c.Body);
    ASSERT_EQ(r.has_value(), c.Ok) << (r ? "" : r.error().message());
    if (c.Ok) {
      EXPECT_EQ(r->Result, c.Result);
      EXPECT_EQ(r->Priv, c.Priv);
    }
  }
}

TEST(Control, GatewayInfoParsing) {
  auto g = ParseGatewayInfo(Info);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_TRUE(g->SupportPassword);
  // A flag is true only for a text like " TRUE "; "1", "false" and a missing element all give
  // false.
  EXPECT_FALSE(g->SupportCert);  // "1" is not "true"
  EXPECT_FALSE(g->SupportVldImg);
  EXPECT_FALSE(g->SupportDKey);  // missing
  EXPECT_EQ(g->LoginURL, "/custom/login.cgi");
  EXPECT_EQ(g->LogoutURL, "/custom/logout.cgi");
  EXPECT_EQ(g->CheckOnlineURL, " /chk ");  // URLs are taken as they are
  EXPECT_EQ(g->ChallengeURL, "");

  // The root element is checked by name, and the error quotes both names.
  auto wrong_root = ParseGatewayInfo("<gatewayinfo/>");
  ASSERT_FALSE(wrong_root.has_value());
  EXPECT_EQ(wrong_root.error().message(), "expected element type <data> but have <gatewayinfo>");
  // An unclosed document fails, while an empty <data/> parses with every field left empty.
  EXPECT_FALSE(ParseGatewayInfo("<data><gatewayinfo>").has_value());
  auto empty = ParseGatewayInfo("<data/>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->LoginURL, "");
}

TEST(Control, LoginAndLogoutConversation) {
  Gateway gw(OkLogin);
  Logs logs;
  // The path on the base URL is dropped, so all requests go to the gateway root.
  auto c = NewClient(gw.Base() + "/ignored/path/", &logs);
  auto s = c->Connect(rt::Context::background(), "alice", "pa ss&<", "", "", "", "00-11-22-33-44-55", "");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->SvpnGInfo, "S3cr3tC00kie");
  EXPECT_EQ(s->Result, "success");
  EXPECT_EQ(s->Private, "pv");
  EXPECT_TRUE(s->Gateway.SupportPassword);
  EXPECT_EQ(s->Gateway.LogoutURL, "/custom/logout.cgi");

  // Logout returns an error that is empty on success.
  ASSERT_FALSE(c->Logout(rt::Context::background(), s->Gateway.LogoutURL, s->SvpnGInfo));
  gw.Stop();

  auto reqs = gw.Requests();
  // Four requests means the 302 to elsewhere.test was never followed.
  ASSERT_EQ(reqs.size(), 4u);  // the redirect was not followed
  EXPECT_EQ(reqs[0].Method + " " + reqs[0].Path, "GET /svpn/index.cgi");
  // The index probe sends a different User-Agent from every later request.
  EXPECT_EQ(reqs[0].Get("User-Agent"), "SSLVPN-Client/3.0");
  EXPECT_EQ(reqs[1].Method + " " + reqs[1].Path, "GET /client_getinfo.cgi");
  EXPECT_EQ(reqs[1].Get("User-Agent"), "SSLVPN-Client/7.0");
  // The cookie set by the probe reply is sent on later requests.
  EXPECT_EQ(reqs[1].Get("Cookie"), "probe=p1");  // the probe's cookie stays in the jar

  const Req& login = reqs[2];
  EXPECT_EQ(login.Method + " " + login.Path, "POST /custom/login.cgi");
  EXPECT_EQ(login.Get("User-Agent"), "SSLVPN-Client/7.0");
  // The login POST carries neither a Content-Type nor an Accept header.
  EXPECT_TRUE(login.All("Content-Type").empty());
  EXPECT_TRUE(login.All("Accept").empty());
  auto xml = BuildLoginXml({"alice", "pa ss&<", "", "CN", "Windows", "00-11-22-33-44-55", "true", ""});
  // The body is the form-encoded XML with the defaults CN, Windows and "true".
  EXPECT_EQ(login.Body, FormEncode("request", *xml));
  EXPECT_EQ(login.Body.rfind("request=%3Cdata%3E%3Cusername%3Ealice%3C%2Fusername%3E%3Cpassword%3E", 0), 0u);
  // The password is XML-escaped first and percent-encoded after: "&" becomes "&amp;", which
  // becomes %26amp%3B.
  EXPECT_NE(login.Body.find("pa+ss%26amp%3B%26lt%3B"), std::string::npos);

  const Req& logout = reqs[3];
  EXPECT_EQ(logout.Method + " " + logout.Path, "GET /custom/logout.cgi");
  EXPECT_EQ(logout.Get("User-Agent"), "SSLVPN-Client/7.0");
  EXPECT_EQ(logout.Get("Accept-Language"), "zh-cn");
  EXPECT_EQ(logout.Get("Connection"), "Keep-Alive");
  // The session cookie and the probe cookie travel together in one Cookie header.
  ASSERT_EQ(logout.All("Cookie").size(), 1u);
  EXPECT_NE(logout.Get("Cookie").find("svpnginfo=S3cr3tC00kie"), std::string::npos);
  EXPECT_NE(logout.Get("Cookie").find("probe=p1"), std::string::npos);

  // The gateway's redirect target, controls escaped.
  EXPECT_TRUE(logs.Has("control: index.cgi -> 302 (https://elsewhere.test/portal\\x1b[2J)")) << logs.All();
  EXPECT_TRUE(logs.HasPrefix("control: login succeeded"));
  // No log line may contain the session cookie or the password.
  for (auto& l : logs.Lines) {
    EXPECT_EQ(l.find("S3cr3tC00kie"), std::string::npos) << l;
    EXPECT_EQ(l.find("pa ss"), std::string::npos) << l;
  }
}

TEST(Control, LoginOutcomes) {
  struct Case {
    std::string Name;
    Gateway::Route Route;
    std::string Want;  // "" = success; a trailing '*' matches a prefix
  };
  // Builds a route that answers resp on one path and defers to OkLogin everywhere else.
  auto override = [](std::string path, std::string resp) {
    return [path, resp](const Req& r) { return r.Path == path ? resp : OkLogin(r); };
  };
  std::vector<Case> cases = {
      {"failure result",
       override("/custom/login.cgi",
                Response(200, "OK", {"Set-Cookie: svpnginfo=abc"}, "<data><result>Failure</result></data>")),
       "control: login failed: \"Failure\""},
      {"no cookie", override("/custom/login.cgi", Response(200, "OK", {"Set-Cookie: other=1"}, "<data/>")),
       "control: login: no svpnginfo cookie in response"},
      {"empty cookie", override("/custom/login.cgi", Response(200, "OK", {"Set-Cookie: svpnginfo=; Path=/"}, "<data/>")),
       "control: login: no svpnginfo cookie in response"},
      {"login status", override("/custom/login.cgi", Response(500, "Oops", {}, "")), "control: login: unexpected status 500"},
      {"login redirect is not followed", override("/custom/login.cgi", Response(302, "Found", {"Location: /custom/login.cgi"}, "")),
       "control: login: unexpected status 302"},
      {"unparsable reply", override("/custom/login.cgi", Response(200, "OK", {"Set-Cookie: svpnginfo=abc"}, "<html>")),
       "control: parse login reply: *"},
      {"info status", override("/client_getinfo.cgi", Response(404, "Not Found", {}, "")),
       "control: client_getinfo.cgi: unexpected status 404"},
      {"info wrong root", override("/client_getinfo.cgi", Response(200, "OK", {}, "<html><body/></html>")),
       "control: parse gatewayinfo: expected element type <data> but have <html>"},
      {"info without login url goes to the default",
       [](const Req& r) {
         // Without a login URL the client must post to /_xml/login.cgi; the advertised /custom
         // path answers 500, so posting there would fail the case.
         if (r.Path == "/client_getinfo.cgi") return Response(200, "OK", {}, "<data><gatewayinfo/></data>");
         if (r.Path == "/custom/login.cgi") return Response(500, "wrong", {}, "");
         return OkLogin(r);
       },
       ""},
      {"failed index probe is tolerated", override("/svpn/index.cgi", "NOT HTTP AT ALL\r\n\r\n"), ""},
      {"info body over 1 MiB is cut, not waited for",
       override("/client_getinfo.cgi", Response(200, "OK", {}, "<data>" + std::string(3 << 20, ' ') + "</data>")),
       "control: parse gatewayinfo: *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Gateway gw(c.Route);
    Logs logs;
    auto cl = NewClient(gw.Base(), &logs);
    auto s = cl->Connect(rt::Context::background(), "bob", "pw", "", "", "", "", "");
    if (c.Want.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->SvpnGInfo, "S3cr3tC00kie");
    } else if (c.Want.back() == '*') {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message().rfind(c.Want.substr(0, c.Want.size() - 1), 0), 0u) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.Want);
    }
    // Extra checks tied to particular cases by their names.
    if (c.Name == "failed index probe is tolerated") {
      EXPECT_TRUE(logs.HasPrefix("control: index probe failed: control: GET /svpn/index.cgi: ")) << logs.Lines.size();
    }
    if (c.Name == "info without login url goes to the default") {
      auto reqs = gw.Requests();
      ASSERT_FALSE(reqs.empty());
      EXPECT_EQ(reqs.back().Path, "/_xml/login.cgi");
    }
  }

  Gateway gw(OkLogin);
  auto cl = NewClient(gw.Base());
  // An empty user is rejected before any request goes out, as the empty request log below
  // confirms.
  EXPECT_EQ(cl->Connect(rt::Context::background(), "", "pw", "", "", "", "", "").error().message(),
            "control: User is required");
  EXPECT_TRUE(gw.Requests().empty());
}

TEST(Control, Verification) {
  Gateway gw(OkLogin);
  Logs logs;
  // false keeps certificate checks on; a failed probe is only logged, so the first error comes
  // from client_getinfo.cgi and names the certificate.
  auto strict = Client::New(gw.Base(), false, 5s, nullptr, logs.Sink());
  ASSERT_TRUE(strict.has_value());
  auto s = (*strict)->Connect(rt::Context::background(), "bob", "pw", "", "", "", "", "");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("control: GET /client_getinfo.cgi: ", 0), 0u) << s.error().message();
  EXPECT_NE(s.error().message().find("certificate"), std::string::npos) << s.error().message();
  EXPECT_TRUE(logs.HasPrefix("control: index probe failed: "));

  // The same gateway with its certificate trusted.
  https::Options opts;
  opts.Timeout = 5s;
  // Trusting the peer's own certificate as an extra root, and passing this client as the fourth
  // argument, lets strict checking succeed.
  opts.ExtraRootCAs = testpeer::Cert().cert_pem;
  auto hc = https::Client::New(std::move(opts));
  ASSERT_TRUE(hc.has_value()) << hc.error().message();
  auto trusted = Client::New(gw.Base(), false, 5s, *hc);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE((*trusted)->Connect(rt::Context::background(), "bob", "pw", "", "", "", "", "").has_value());
}

TEST(Control, TimeoutsAndCancellation) {
  Gateway gw([](const Req& r) -> std::string {
    if (r.Path == "/client_getinfo.cgi") return "HANG";
    return OkLogin(r);
  });
  // The 300ms client timeout must end the hanging request well before the peer's 5s wait, and it
  // is reported as ErrTimeout.
  auto c = NewClient(gw.Base(), nullptr, 300ms);
  auto start = rt::Clock::now();
  auto g = c->GatewayInfoGET(rt::Context::background());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message().rfind("control: GET /client_getinfo.cgi: ", 0), 0u) << g.error().message();
  EXPECT_TRUE(rt::is(g.error(), rt::ErrTimeout)) << g.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2s);

  auto slow = NewClient(gw.Base(), nullptr, 30s);
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  // Cancels after 150ms; the jthread is joined when it goes out of scope, and the error must be
  // ErrCanceled rather than a timeout.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  start = rt::Clock::now();
  g = slow->GatewayInfoGET(ctx);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(rt::is(g.error(), rt::ErrCanceled)) << g.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2500ms);

  // The context's 200ms deadline fires before the 30s client timeout and gives
  // ErrDeadlineExceeded; dcancel then releases the context.
  auto [dctx, dcancel] = rt::Context::background().with_timeout(200ms);
  g = slow->GatewayInfoGET(dctx);
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(rt::is(g.error(), rt::ErrDeadlineExceeded)) << g.error().message();
  dcancel();
}

TEST(Control, BodyTimeoutIsAReadError) {
  Gateway gw([](const Req& r) -> std::string {
    // The head promises 500 bytes but only "<data>" follows, and the peer then waits 2s, so the
    // 400ms timeout fires while the body is being read.
    if (r.Path == "/client_getinfo.cgi") return "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<data>";
    return OkLogin(r);
  });
  auto c = NewClient(gw.Base(), nullptr, 400ms);
  auto g = c->GatewayInfoGET(rt::Context::background());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message().rfind("control: read gatewayinfo: ", 0), 0u) << g.error().message();
  EXPECT_TRUE(rt::is(g.error(), rt::ErrTimeout));
}

TEST(Control, ProxyEnvironmentIsIgnored) {
  Gateway gw(OkLogin);
  // A proxy that does not exist: the request must not try it.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto c = NewClient(gw.Base());
  auto g = c->GatewayInfoGET(rt::Context::background());
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(g.has_value()) << g.error().message();
}

TEST(Control, LogoutOutcomes) {
  Gateway gw([](const Req& r) {
    if (r.Path == "/gone.cgi") return Response(404, "Not Found", {}, "");
    return OkLogin(r);
  });
  auto c = NewClient(gw.Base());
  // An empty URL falls back to /_xml/logout.cgi, and an empty session value sends no Cookie header
  // at all.
  EXPECT_FALSE(c->Logout(rt::Context::background(), "", ""));
  EXPECT_EQ(c->Logout(rt::Context::background(), "/gone.cgi", "x").message(), "control: logout: unexpected status 404");
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Path, "/_xml/logout.cgi");
  EXPECT_TRUE(reqs[0].All("Cookie").empty());
  gw.Stop();

  // Port 1 on loopback is expected to refuse connections; the error must still carry the "control:
  // logout: " prefix.
  auto dead = NewClient("https://127.0.0.1:1", nullptr, 2s);
  auto err = dead->Logout(rt::Context::background(), "", "x");
  EXPECT_EQ(err.message().rfind("control: logout: ", 0), 0u) << err.message();
}

}  // namespace
