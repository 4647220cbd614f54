// The HTTPS control plane against real clients: curl, and the program's own control client.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "h3c/svpn/control/control.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "sim.hpp"
#include "tools/gatesim/netns.hpp"
#include "tools/netlab/netns.hpp"

namespace gatesim_test {
namespace {

// Holds one parsed response. Headers stay in arrival order with duplicates kept, so a header sent
// twice, such as Set-Cookie, can be read back in full through All.
struct Http {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // Matches names case-insensitively through rt::equal_fold and returns every value in arrival
  // order; a missing header gives an empty vector, not an error.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : Headers)
      if (rt::equal_fold(k, name)) out.push_back(v);
    return out;
  }
};

// curl -k -i, parsed: the last response's status, headers and body.
Http Curl(std::vector<std::string> args) {
  // -k accepts any server certificate, -s with -S hides progress but still prints errors, -i puts
  // the headers in the output for the parser below, and --max-time caps each call at 20 seconds.
  std::vector<std::string> argv{"curl", "-k", "-s", "-S", "-i", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = rt::run_output(argv);
  Http h;
  // A curl that cannot run or exits non-zero, a time-out included, records a test failure and
  // returns Status 0, so the caller's status checks fail instead of reading garbage.
  if (!r || r->status != 0) {
    ADD_FAILURE() << "curl failed: " << (r ? r->output : r.error().message());
    return h;
  }
  std::string& out = r->output;
  // Skip interim answers such as "100 Continue".
  size_t at = 0;
  for (;;) {
    // Each header block ends at a blank line; if none is left, h comes back with Status 0 and no
    // headers.
    auto end = out.find("\r\n\r\n", at);
    if (end == std::string::npos) return h;
    std::string head = out.substr(at, end - at);
    at = end + 4;
    // Any HTTP/1.1 status starting with 1 is an interim answer; its block is skipped and parsing
    // moves on to the next one.
    if (head.rfind("HTTP/1.1 1", 0) == 0) continue;
    // Reads the three status digits after "HTTP/1.1 ", e.g. "HTTP/1.1 302 Found" gives 302.
    h.Status = std::stoi(head.substr(9, 3));
    // pos starts at the end of the status line, so that line is never treated as a header.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      auto next = head.find("\r\n", pos + 2);
      // head stops before the blank line, so the last header has no trailing CRLF; npos then takes
      // the rest of head.
      auto line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto v = line.substr(colon + 1);
        // Leading spaces after the colon are stripped, trailing ones are kept, and the name keeps
        // its case as sent.
        v.erase(0, v.find_first_not_of(' '));
        h.Headers.emplace_back(line.substr(0, colon), v);
      }
      pos = next;
    }
    // Everything after the final header block is the body, taken as it stands.
    h.Body = out.substr(at);
    return h;
  }
}

// The password goes into the XML unchanged, so the caller must pass it already XML-escaped; curl's
// --data-urlencode then form-encodes the whole document.
std::string LoginXml(const std::string& user, const std::string& escaped_password) {
  return "<data><username>" + user + "</username><password>" + escaped_password +
         "</password><vldCode></vldCode><language>CN</language><OS>Windows</OS><macAddress></macAddress>"
         "<supportChallengePwd>true</supportChallengePwd><private></private></data>";
}

// Gives "<unparsable>" when the document does not parse, and an empty string when the path selects
// nothing.
std::string XmlText(const std::string& doc, const char* path) {
  pugi::xml_document d;
  if (!d.load_string(doc.c_str())) return "<unparsable>";
  return d.select_node(path).node().text().get();
}

// Takes the text after "svpnginfo=" (10 characters) up to the first ';'; with no ';', substr
// clamps and returns the rest of the value.
std::optional<std::string> SvpnCookie(const Http& h) {
  for (auto& v : h.All("Set-Cookie"))
    if (v.rfind("svpnginfo=", 0) == 0) return v.substr(10, v.find(';') - 10);
  return std::nullopt;
}

TEST(GatesimControlPlane, ProbeAndGatewayInformation) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  // The probe must redirect with exactly one Location header.
  auto probe = Curl({sim.BaseURL() + "/svpn/index.cgi"});
  EXPECT_EQ(probe.Status, 302);
  EXPECT_EQ(probe.All("Location"), std::vector<std::string>{"/svpn/index.html"});

  auto info = Curl({sim.BaseURL() + "/client_getinfo.cgi"});
  ASSERT_EQ(info.Status, 200);
  EXPECT_EQ(XmlText(info.Body, "/data/gatewayinfo/auth/supportPassword"), "true");
  EXPECT_EQ(XmlText(info.Body, "/data/gatewayinfo/url/login"), "/_xml/login.cgi");
  EXPECT_EQ(XmlText(info.Body, "/data/gatewayinfo/url/logout"), "/_xml/logout.cgi");
  EXPECT_TRUE(sim.WaitEvent("probe"));
  EXPECT_TRUE(sim.WaitEvent("info"));

  auto missing = Curl({sim.BaseURL() + "/nothing/here"});
  EXPECT_EQ(missing.Status, 404);
  // The event quotes the request path, so paths with spaces stay readable in the log.
  EXPECT_TRUE(sim.WaitEvent("not-found method=GET path=\"/nothing/here\""));
}

TEST(GatesimControlPlane, LoginAcceptsOnlyTheConfiguredAccount) {
  // Both alice and the configured bob succeed below, so the accepted accounts include alice's as
  // well as --account bob, each with only its own password.
  Sim sim(WithArgs({"--account", "bob", "--password", "hunter2", "--fail-message", "Bad credentials, try again"}));
  ASSERT_TRUE(sim.Ok());
  struct Case {
    std::string User, EscapedPassword;
    bool Ok;
  } cases[] = {
      {"alice", "pa ss&amp;&lt;word", true},  // & and < travel XML-escaped, then form-encoded
      {"bob", "hunter2", true},
      {"alice", "pa ss&amp;&lt;wor", false},
      {"alice", "", false},
      {"bob", "pa ss&amp;&lt;word", false},  // another account's password
      {"mallory", "hunter2", false},
  };
  // Cookies from failed logins are kept to show later that logging out with them ends nothing.
  std::vector<std::string> failed_cookies;
  for (auto& c : cases) {
    SCOPED_TRACE(c.User + " " + c.EscapedPassword);
    auto h = Curl({"--data-urlencode", "request=" + LoginXml(c.User, c.EscapedPassword),
                   sim.BaseURL() + "/_xml/login.cgi"});
    ASSERT_EQ(h.Status, 200);
    auto cookie = SvpnCookie(h);
    if (c.Ok) {
      EXPECT_EQ(XmlText(h.Body, "/data/result"), "Success");
      ASSERT_TRUE(cookie);
      // A successful login's cookie value is 32 characters long.
      EXPECT_EQ(cookie->size(), 32u);
      // The session cookie is deliberately the second Set-Cookie header.
      auto sc = h.All("Set-Cookie");
      // Exactly two Set-Cookie headers must arrive, and the session cookie must be the second.
      ASSERT_EQ(sc.size(), 2u);
      EXPECT_EQ(sc[1].rfind("svpnginfo=", 0), 0u);
      EXPECT_TRUE(sim.WaitEvent("login ok user=" + c.User));
    } else {
      EXPECT_EQ(XmlText(h.Body, "/data/result"), "Bad credentials, try again");
      // A cookie comes anyway (clients read the result only after finding one), but it
      // opens no session.
      ASSERT_TRUE(cookie);
      EXPECT_TRUE(sim.WaitEvent("login fail user=" + c.User));
      failed_cookies.push_back(*cookie);
    }
  }
  // Two of the six cases succeed, so two sessions exist; the failures added none.
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=0 sessions=2 addresses=-");
  for (auto& c : failed_cookies)
    EXPECT_EQ(Curl({"-H", "Cookie: svpnginfo=" + c, sim.BaseURL() + "/_xml/logout.cgi"}).Status, 200);
  EXPECT_TRUE(sim.WaitEvent("logout unknown-cookie"));
  // Session count is unchanged after those logouts, so the failed cookies were never sessions.
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=0 sessions=2 addresses=-");
  // Passwords never reach the events log.
  for (auto& l : sim.Events()) {
    // "pa ss" is the password after form decoding and before XML unescaping, so a log entry of the
    // raw request field would be caught here.
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("pa ss"), std::string::npos) << l;
  }
}

TEST(GatesimControlPlane, MalformedLoginsAreRefused) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  struct Case {
    std::vector<std::string> Args;
    int Status;
  } cases[] = {
      {{"--data", "nothing=here"}, 400},
      {{"--data-urlencode", "request=<data><username>alice"}, 400},
      {{"--data-urlencode", "request=<other><username>alice</username></other>"}, 400},
      {{"-X", "GET"}, 405},
  };
  for (auto& c : cases) {
    auto args = c.Args;
    args.push_back(sim.BaseURL() + "/_xml/login.cgi");
    EXPECT_EQ(Curl(args).Status, c.Status);
  }
  // The simulator is still fine afterwards.
  EXPECT_EQ(Curl({sim.BaseURL() + "/client_getinfo.cgi"}).Status, 200);
}

TEST(GatesimControlPlane, LogoutEndsTheCookie) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  auto h = Curl({"--data-urlencode", "request=" + LoginXml("alice", "pa ss&amp;&lt;word"), sim.BaseURL() + "/_xml/login.cgi"});
  auto cookie = SvpnCookie(h);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=0 sessions=1 addresses=-");

  // Another cookie comes first in the header, so the server must pick svpnginfo out of a list.
  auto out = Curl({"-H", "Cookie: other=1; svpnginfo=" + *cookie, sim.BaseURL() + "/_xml/logout.cgi"});
  EXPECT_EQ(out.Status, 200);
  EXPECT_TRUE(sim.WaitEvent("logout user=alice"));
  EXPECT_EQ(sim.Ctl("status"), "ok family=h3c tunnels=0 sessions=0 addresses=-");

  // Logging out twice, or without a cookie, is answered and noted.
  EXPECT_EQ(Curl({"-H", "Cookie: svpnginfo=" + *cookie, sim.BaseURL() + "/_xml/logout.cgi"}).Status, 200);
  EXPECT_TRUE(sim.WaitEvent("logout unknown-cookie"));
  EXPECT_EQ(Curl({sim.BaseURL() + "/_xml/logout.cgi"}).Status, 200);
  // A logout with no Cookie header is answered and logged as no-cookie.
  EXPECT_TRUE(sim.WaitEvent("logout no-cookie"));
}

TEST(GatesimControlPlane, WithoutLogoutURL) {
  Sim sim(WithArgs({"--no-logout-url"}));
  ASSERT_TRUE(sim.Ok());
  auto info = Curl({sim.BaseURL() + "/client_getinfo.cgi"});
  EXPECT_EQ(XmlText(info.Body, "/data/gatewayinfo/url/login"), "/_xml/login.cgi");
  // With --no-logout-url the gateway info leaves out the logout element and the endpoint answers
  // 404.
  EXPECT_EQ(info.Body.find("<logout>"), std::string::npos);
  EXPECT_EQ(Curl({sim.BaseURL() + "/_xml/logout.cgi"}).Status, 404);
}

TEST(GatesimControlPlane, TheProgramsOwnControlClient) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  // The base URL ends in '/' and every request made through the client is bounded to 20 seconds.
  auto c = h3c::svpn::control::Client::New(sim.BaseURL() + "/", true, std::chrono::seconds(20));
  ASSERT_TRUE(c) << c.error().message();
  auto ctx = rt::Context::background();
  auto s = (*c)->Connect(ctx, User, Password, "", "CN", "", "00-11-22-33-44-55", "");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->SvpnGInfo.size(), 32u);
  EXPECT_EQ(s->Result, "Success");
  EXPECT_EQ(s->Gateway.LogoutURL, "/_xml/logout.cgi");
  EXPECT_TRUE(s->Gateway.SupportPassword);
  EXPECT_TRUE(sim.WaitEvent("login ok user=alice"));

  auto bad = (*c)->Connect(ctx, User, "wrong", "", "CN", "", "", "");
  ASSERT_FALSE(bad);
  // The error quotes the simulator's failure message, since this Sim gets no --fail-message.
  EXPECT_EQ(bad.error().message(), "control: login failed: \"Invalid username or password\"");

  // Logout returns a value that is false on success here; the event that follows confirms the
  // session ended.
  EXPECT_FALSE((*c)->Logout(ctx, s->Gateway.LogoutURL, s->SvpnGInfo));
  EXPECT_TRUE(sim.WaitEvent("logout user=alice")) << sim.EventsText();
}

struct Exit {
  // Stays -1 when the process cannot start or does not end within the wait.
  int Status = -1;
  std::string Out;  // standard output and standard error
};

// Runs the simulator with `args` to its end (bounded to 20 s).
Exit RunSim(const std::vector<std::string>& args) {
  testsupport::TempDir dir;
  std::vector<std::string> argv{testsupport::GatesimPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = netlab::Process::Start(argv, dir.File("out"));
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return {};
  }
  Exit e;
  // A wait that does not finish within 20 seconds gives no value, which becomes -1.
  e.Status = (*p)->Wait(std::chrono::seconds(20)).value_or(-1);
  e.Out = (*p)->Output();
  return e;
}

TEST(GatesimProgram, ConfigurationErrorsExitWithStatus2) {
  struct Case {
    std::vector<std::string> Args;
    const char* Error;
  } cases[] = {
      {{"--family", "h3c"}, "--account is required"},
      {{"--account", "a", "--password", "p", "--listen", "127.0.0.1"}, "--listen"},
      {{"--account", "a", "--password", "p", "--family", "topsec"}, "simulated by --family vone"},
      {{"--account", "a", "--password", "p", "--family", "vone", "--captcha", "sometimes"}, "--captcha: want on"},
      {{"--account", "a", "--password", "p", "--family", "vone", "--tls", "1.2"}, "--tls: want any or 1.0"},
  };
  for (auto& c : cases) {
    auto e = RunSim(c.Args);
    EXPECT_EQ(e.Status, 2) << e.Out;
    EXPECT_NE(e.Out.find(c.Error), std::string::npos) << e.Out;
    // The absence of "listening" shows the program stopped during configuration, before serving
    // anything.
    EXPECT_EQ(e.Out.find("listening"), std::string::npos) << e.Out;
  }
  auto initial = tools::gatesim::InInitialNetns();
  // These cases run only when the check works and reports the initial namespace; an error or any
  // other namespace skips them.
  if (initial && *initial) {
    // In the host's own network namespace it stays on loopback and changes no interface.
    auto e = RunSim({"--account", "a", "--password", "p", "--listen", "0.0.0.0:0"});
    EXPECT_EQ(e.Status, 2);
    EXPECT_NE(e.Out.find("not a loopback address"), std::string::npos) << e.Out;
    e = RunSim({"--account", "a", "--password", "p", "--backend", "tun"});
    EXPECT_EQ(e.Status, 2);
    EXPECT_NE(e.Out.find("only runs inside a network namespace"), std::string::npos) << e.Out;
  }
  auto help = RunSim({"--help"});
  EXPECT_EQ(help.Status, 0);
  // --help exits 0 and its output must list the --family option.
  EXPECT_NE(help.Out.find("--family NAME"), std::string::npos);
}

TEST(GatesimProgram, StopsCleanlyOnSigterm) {
  Sim sim;
  ASSERT_TRUE(sim.Ok());
  // A request is served first so the shutdown happens after real traffic; its result is not
  // checked.
  Curl({sim.BaseURL() + "/client_getinfo.cgi"});
  // Exit status 0 also means the sanitizers found nothing at exit.
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace gatesim_test
