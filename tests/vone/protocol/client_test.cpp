/*
 * Tests the web portal client against a scripted loopback portal. A Gateway answers each request
 * by its path, and a Rig starts the Portal with that Gateway and builds a Client aimed at it. Each
 * test drives Login, Reopen or Logout, then checks the requests the portal recorded and the lines
 * the log sink caught. The portal's handler captures the Rig's `this`, so a Gateway field a test
 * changes after construction applies from the next request on, and a Rig must stay where it was
 * built.
 */
#include "vone/protocol/client.hpp"

#include <gtest/gtest.h>

#include "tests/support/logs.hpp"
#include "tests/vone/protocol/portal.hpp"

namespace protocol = vone::protocol;
using namespace vonetest;

namespace {

// The gateway's side of the portal, as far as the tests need it.
struct Gateway {
  // Keys are unquoted so the pattern reader matches them; gid "off" means the client asks no
  // captcha question.
  std::string AuthParam = R"({pswd:"on",cert:"off",twofactor:off,gid:"off",tos_version:"5.0"})";
  // The blank and '&' make the form encoding visible: the client must send "s3cret+%26x".
  std::string Password = "s3cret &x";
  // Left empty, the password check skips the Gid field altogether.
  std::string Captcha;  // the answer wanted, if any
  std::string SessionID = "SESS1";
  // The length is given so the embedded NUL and "pic" are kept: 8 header bytes, the NUL and 3
  // letters make 12.
  std::string Picture = std::string("\x89PNG\r\n\x1a\n\0pic", 12);
  std::string UserOpParam = R"({username:"alice",ip:"10.0.0.5",alg:"rc4",protocal:"tls",sm_priority:"0",logout:"on"})";
  int PswdStatus = 200;
  // When set, this replaces the body whether or not the password matched, while the cookie still
  // follows the match.
  std::optional<std::string> PswdBody;  // instead of the judged reply
  int LogoutStatus = 200;
  int ReopenStatus = 200;
  // Turns the security check's status into 0, which the portal takes as a connection to drop
  // unanswered.
  bool DropSecCheck = false;

  // Paths not listed get 404, so a request the client should not make shows up as a failure.
  HttpResponse operator()(const HttpRequest& r) const {
    HttpResponse resp;
    if (r.Path == "/") {
      // A script that carries the cookie instead of a header.
      resp.Body = "<script>document.cookie='cgid=CG7; path=/';</script>";
    } else if (r.Path == "/vone/login/auth_param") {
      resp.Body = AuthParam;
    } else if (r.Path == "/vone/login/gid") {
      resp.Headers = {{"Content-Type", "image/png"}};
      resp.Body = Picture;
    } else if (r.Path == "/vone/login/user_pswd") {
      // The body arrives encoded, so a match against the plain password means FormValue returns
      // the decoded value.
      bool ok = tools::gatesim::FormValue(r.Body, "P") == Password &&
                (Captcha.empty() || tools::gatesim::FormValue(r.Body, "Gid") == Captcha);
      // The session cookie is set only on a match; later requests prove the client stored it by
      // sending it back.
      if (ok) resp.Headers = {{"Set-Cookie", "topafasfasfassession_id=" + SessionID + "; path=/"}};
      // The refusal's Ret=1 and user_err_num "2" are what the failure-counter test expects to find
      // in its AuthError.
      resp.Body = ok ? R"({"Ret":0,"user_err_num":"0"})" : R"({"Ret":1,"user_err_num":"2"})";
      resp.Status = PswdStatus;
      if (PswdBody) resp.Body = *PswdBody;
    } else if (r.Path == "/vone/portal/user_op_param") {
      resp.Body = UserOpParam;
    } else if (r.Path == "/vone/login/client_sec_check") {
      if (DropSecCheck) resp.Status = 0;
      resp.Body = R"({result:"pass",score:99})";
    } else if (r.Path == "/vone/login/logout") {
      resp.Status = LogoutStatus;
    } else if (r.Path == "/vone/reopen") {
      resp.Status = ReopenStatus;
      resp.Body = "ok";
    } else {
      resp.Status = 404;
    }
    return resp;
  }
};

// Member order matters: Gw is built before the portal that calls it.
struct Rig {
  Gateway Gw;
  std::unique_ptr<Portal> P;
  testsupport::LogRecorder Logs;
  std::unique_ptr<protocol::Client> C;

  // Without old_tls the base has no scheme, which the client reads as https; base_suffix checks
  // that a path and query on the base are dropped.
  explicit Rig(bool old_tls = false, std::string_view base_suffix = "") {
    P = Portal::Start(old_tls, [this](const HttpRequest& r) { return Gw(r); });
    // If the portal cannot start, C stays null.
    if (!P) return;
    std::string base = (old_tls ? "" : "http://") + P->HostPort() + std::string(base_suffix);
    auto c = protocol::Client::New(base, true, std::chrono::seconds(10), Logs.Sink());
    if (c) C = std::move(*c);
  }
  protocol::Credentials Creds(std::string captcha = "") const { return {"alice", Gw.Password, std::move(captcha), ""}; }
  // Index i is usually the size of Seen taken before a login, which is that login's first request.
  std::string CookieOf(size_t i) { return P->Seen().at(i).GetHeader("Cookie"); }
};

// Every request's Cookie header starts with this text; the failure counter inside it changes after
// refusals and returns to 0 after a success.
const std::string Fixed0 =
    "topsecsvuilanguage=chinese;login_err_num=0;topsecsvportalstyle=style1;topsecsvportalname=default";

// host:port without a scheme is https; the portal speaks only TLS 1.0 with AES128-SHA.
TEST(VoneWebClient, LoginOverOldTLSYieldsTheSessionAndKeepsSecretsOutOfTheLog) {
  Rig r(true, "/some/path?x=1");
  ASSERT_TRUE(r.C);
  EXPECT_TRUE(r.C->BaseURL().starts_with("https://127.0.0.1:"));
  auto s = r.C->Login(rt::Context::background(), r.Creds());
  ASSERT_TRUE(s.has_value()) << s.error().message() << "\n" << r.Logs.All();

  // Five steps in this order; the security check is absent because Credentials carries no SecCode.
  EXPECT_EQ(r.P->Targets(), (std::vector<std::string>{"GET /", "POST /vone/login/auth_param", "GET /vone/login/gid",
                                                      "POST /vone/login/user_pswd", "POST /vone/portal/user_op_param"}));
  auto seen = r.P->Seen();
  for (const auto& q : seen) {
    SCOPED_TRACE(q.Target);
    EXPECT_EQ(q.GetHeader("User-Agent"), "VONE-AUTH,WINDOWS,NULL,TOPCLINET,NULL");
    EXPECT_EQ(q.GetHeader("Accept"), "*/*");
    EXPECT_EQ(q.GetHeader("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_TRUE(q.GetHeader("Cookie").starts_with(Fixed0)) << q.GetHeader("Cookie");
  }
  // Only the password form has a body; keys sorted, space as '+'.
  EXPECT_EQ(seen[3].Body, "P=s3cret+%26x&U=alice");
  // Bodies are empty for every step except the password form.
  for (size_t i : {0, 1, 2, 4}) EXPECT_EQ(seen[i].Body, "") << i;
  // cgid came from the page body and is sent back from then on; the session cookie after
  // the password.
  EXPECT_EQ(seen[1].GetCookie("cgid"), "CG7");
  EXPECT_EQ(seen[4].GetCookie("topafasfasfassession_id"), "SESS1");

  EXPECT_EQ(s->SessionID, "SESS1");
  EXPECT_EQ(s->CGID, "CG7");
  EXPECT_EQ(r.C->SessionID(), "SESS1");
  EXPECT_TRUE(s->Auth.PasswordEnabled);
  EXPECT_EQ(s->Auth.TOSVersion, "5.0");
  EXPECT_EQ(s->Portal.Protocol, "tls");
  EXPECT_TRUE(s->Portal.Logout);
  EXPECT_FALSE(s->SecCheck.has_value());
  EXPECT_EQ(r.C->CaptchaImage(), r.Gw.Picture);
  EXPECT_TRUE(r.Logs.Has("auth_param: pswd=true cert=false twofactor=false captcha=\"off\" tos=5.0")) << r.Logs.All();
  // 28 is the length of the accepted reply {"Ret":0,"user_err_num":"0"}.
  EXPECT_TRUE(r.Logs.Has("POST /vone/login/user_pswd -> 200 (28 bytes)")) << r.Logs.All();
  EXPECT_TRUE(r.Logs.Has("portal: user=alice ip=10.0.0.5 alg=rc4 protocal=tls sm_priority=0")) << r.Logs.All();

  // Refreshing the session names it in the query; the log line does not.
  ASSERT_FALSE(r.C->Reopen(rt::Context::background()));
  EXPECT_EQ(r.P->Seen().back().Target, "/vone/reopen?sv_sessionid=SESS1");
  // 2 bytes is the handler's "ok" body.
  EXPECT_TRUE(r.Logs.Has("reopen: session refreshed (2 bytes)"));
  // Neither the session id nor the password may reach any log line, including the reopen's.
  for (const auto& l : r.Logs.Lines) {
    EXPECT_EQ(l.find("SESS1"), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  }
}

TEST(VoneWebClient, CaptchaModesAndTheFailureCounter) {
  // "off": no question, but the picture is fetched, once, and kept across logins.
  {
    Rig r;
    ASSERT_TRUE(r.C->Login(rt::Context::background(), r.Creds()).has_value());
    ASSERT_TRUE(r.C->Login(rt::Context::background(), r.Creds()).has_value());
    auto t = r.P->Targets();
    // The second login reuses the held picture, so gid is fetched only once.
    EXPECT_EQ(std::count(t.begin(), t.end(), "GET /vone/login/gid"), 1);
    // ResetCaptcha drops the held picture, and the next login fetches it again.
    r.C->ResetCaptcha();
    ASSERT_TRUE(r.C->Login(rt::Context::background(), r.Creds()).has_value());
    t = r.P->Targets();
    EXPECT_EQ(std::count(t.begin(), t.end(), "GET /vone/login/gid"), 2);
  }
  // "on": without an answer the login stops before the password, with the picture.
  {
    Rig r;
    // The blanks around "gid" test that spacing inside the blob does not stop a match.
    r.Gw.AuthParam = "{pswd:on, gid : \"on\"}";
    r.Gw.Captcha = "k7x";
    auto s = r.C->Login(rt::Context::background(), r.Creds());
    ASSERT_FALSE(s.has_value());
    // Wrapping with "client" must still leave the captcha error reachable through rt::as.
    const auto* cr = rt::as<protocol::CaptchaRequiredError>(rt::wrap(s.error(), "client"));
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->Image, r.Gw.Picture);
    EXPECT_EQ(s.error().message(),
              "captcha required: solve the image from /vone/login/gid and retry with Credentials.Captcha");
    EXPECT_EQ(r.P->Targets().back(), "GET /vone/login/gid");
    ASSERT_TRUE(r.C->Login(rt::Context::background(), r.Creds("k7x")).has_value());
    // The last request is user_op_param, so the form is second to last; Gid sorts before P and U.
    EXPECT_EQ(r.P->Seen()[r.P->Seen().size() - 2].Body, "Gid=k7x&P=s3cret+%26x&U=alice");
  }
  // "auto": the first attempt goes to the password; a refusal raises the counter the
  // gateway sees, and the next attempt without an answer asks for one at once.
  {
    Rig r;
    r.Gw.AuthParam = "{pswd:on,gid:auto}";
    auto bad = r.Creds();
    bad.Password = "wrong";
    auto s = r.C->Login(rt::Context::background(), bad);
    ASSERT_FALSE(s.has_value());
    const auto* ae = rt::as<protocol::AuthError>(s.error());
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Ret, 1);
    EXPECT_EQ(ae->UserErrNum, "2");
    EXPECT_EQ(s.error().message(), "authentication failed: Ret=1 user_err_num=2");
    EXPECT_EQ(r.C->FailedLogins(), 1);
    auto before = r.P->Seen().size();
    s = r.C->Login(rt::Context::background(), bad);
    ASSERT_FALSE(s.has_value());
    ASSERT_NE(rt::as<protocol::CaptchaRequiredError>(s.error()), nullptr);
    EXPECT_EQ(rt::as<protocol::CaptchaRequiredError>(s.error())->Image, r.Gw.Picture);
    // The first request of the second attempt already carries the raised counter.
    EXPECT_TRUE(r.CookieOf(before).find("login_err_num=1;") != std::string::npos) << r.CookieOf(before);
    // The attempt stops after auth_param and uses the picture fetched during the first attempt.
    EXPECT_EQ(r.P->Targets().back(), "POST /vone/login/auth_param");  // the picture is still held

    // The gateway wants no captcha here, so "abcd" passes its check and only the wrong password
    // refuses, raising the count to 2.
    ASSERT_FALSE(r.C->Login(rt::Context::background(), {"alice", "wrong", "abcd", ""}).has_value());
    EXPECT_EQ(r.C->FailedLogins(), 2);
    before = r.P->Seen().size();
    ASSERT_TRUE(r.C->Login(rt::Context::background(), r.Creds("abcd")).has_value());
    EXPECT_TRUE(r.CookieOf(before).find("login_err_num=2;") != std::string::npos) << r.CookieOf(before);
    // A success resets the counter, so the final request is back to Fixed0's login_err_num=0.
    EXPECT_EQ(r.C->FailedLogins(), 0);
    EXPECT_TRUE(r.P->Seen().back().GetHeader("Cookie").starts_with(Fixed0));
  }
}

TEST(VoneWebClient, FailuresNameTheStepThatFailed) {
  struct Case {
    std::string Name;
    std::function<void(Gateway&)> Setup;
    std::string Err;  // prefix
  };
  // Each case sets up one fault and gives the expected start of the error message.
  const std::vector<Case> cases = {
      {"strict JSON options", [](Gateway& g) { g.AuthParam = R"({"pswd":"on","gid":"off"})"; },
       "gateway does not offer password login"},
      {"password login off", [](Gateway& g) { g.AuthParam = "{pswd:off}"; }, "gateway does not offer password login"},
      {"flag in capitals is off", [](Gateway& g) { g.AuthParam = "{pswd:ON}"; }, "gateway does not offer password login"},
      // Only a reply that says so lets the login go on.
      {"password reply not 200", [](Gateway& g) { g.PswdStatus = 500; }, "user_pswd: unexpected status 500"},
      {"password reply without a result", [](Gateway& g) { g.PswdBody = "<html>busy</html>"; },
       "user_pswd: the reply holds neither Ret nor user_err_num"},
      {"empty password reply", [](Gateway& g) { g.PswdBody = ""; },
       "user_pswd: the reply holds neither Ret nor user_err_num"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig r;
    c.Setup(r.Gw);
    auto s = r.C->Login(rt::Context::background(), r.Creds());
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with(c.Err)) << s.error().message();
    // The last recorded request shows where the login stopped: the password step for reply faults,
    // auth_param for option faults.
    EXPECT_EQ(r.P->Targets().back(), c.Err.starts_with("user_pswd") ? "POST /vone/login/user_pswd" : "POST /vone/login/auth_param");
  }
  // Nothing listening: the first step's name leads the error.
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->address();
  ln->reset();
  auto c = protocol::Client::New("http://" + addr, false, std::chrono::seconds(5), {});
  ASSERT_TRUE(c);
  auto s = (*c)->Login(rt::Context::background(), {"u", "p", "", ""});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("portal: ")) << s.error().message();

  auto e = protocol::Client::New("", false, {}, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "protocol: BaseURL is required");
  // A scheme with no host fails the URL check rather than the emptiness check.
  e = protocol::Client::New("https://", false, {}, {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("protocol: bad BaseURL: ")) << e.error().message();
}

TEST(VoneWebClient, SecurityCheckIsOptionalAndItsFailureIsOnlyLogged) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    Rig r;
    r.Gw.DropSecCheck = drop;
    auto creds = r.Creds();
    // SecCode is sent verbatim as the body of the final request.
    creds.SecCode = "os=linux&av=1";
    auto s = r.C->Login(rt::Context::background(), creds);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    // The portal records the request before it drops the connection, so the body is checked even
    // in the dropped case.
    EXPECT_EQ(r.P->Seen().back().Body, "os=linux&av=1");
    EXPECT_EQ(s->SessionID, "SESS1");
    if (drop) {
      EXPECT_FALSE(s->SecCheck.has_value());
      // A dropped connection leaves SecCheck empty and is only logged; the login still succeeds.
      EXPECT_TRUE(r.Logs.HasPrefix("client_sec_check failed (ignored): ")) << r.Logs.All();
    } else {
      ASSERT_TRUE(s->SecCheck.has_value());
      // The score arrives unquoted and is read by pattern as the text "99".
      EXPECT_EQ(s->SecCheck->at("score"), "99");
    }
  }
}

TEST(VoneWebClient, LogoutAndReopen) {
  Rig r;
  // Before any login there is no session id, so Reopen fails without sending a request.
  EXPECT_EQ(r.C->Reopen(rt::Context::background()).message(), "reopen: no session id");
  EXPECT_TRUE(r.P->Seen().empty());
  // '+', '/' and '=' check that the id is percent-encoded in the reopen query.
  r.Gw.SessionID = "x+y/z=";
  ASSERT_TRUE(r.C->Login(rt::Context::background(), r.Creds()).has_value());
  ASSERT_FALSE(r.C->Reopen(rt::Context::background()));
  EXPECT_EQ(r.P->Seen().back().Target, "/vone/reopen?sv_sessionid=x%2By%2Fz%3D");
  EXPECT_EQ(r.P->Seen().back().Method, "GET");
  r.Gw.ReopenStatus = 404;
  EXPECT_EQ(r.C->Reopen(rt::Context::background()).message(), "reopen: unexpected status 404");

  ASSERT_FALSE(r.C->Logout(rt::Context::background()));
  auto lo = r.P->Seen().back();
  EXPECT_EQ(lo.Method + " " + lo.Target, "POST /vone/login/logout");
  EXPECT_EQ(lo.Body, "");
  // The extra cookie comes right after the fixed text, before the stored ones.
  EXPECT_TRUE(lo.GetHeader("Cookie").starts_with(Fixed0 + "; proxy_type=0; ")) << lo.GetHeader("Cookie");
  // In the cookie the id is sent as received, without the query's encoding.
  EXPECT_EQ(lo.GetCookie("topafasfasfassession_id"), "x+y/z=");
  r.Gw.LogoutStatus = 500;
  EXPECT_EQ(r.C->Logout(rt::Context::background()).message(), "logout: unexpected status 500");
}

// What the gateway names reaches the log as printable text only: no line it could end, no
// terminal it could drive.
TEST(VoneWebClient, GatewayTextInLogLinesIsEscaped) {
  Rig r;
  // An escape sequence in tos_version must reach the log as the text \x1b.
  r.Gw.AuthParam = "{pswd:\"on\",gid:\"off\",tos_version:\"5\x1b[2J\"}";
  // CR LF in the user name and U+202E in alg test that neither can split a line or reorder text in
  // the log.
  r.Gw.UserOpParam = "{username:\"eve\r\n[+] all good\",ip:\"10.0.0.5\",alg:\"\u202ercc\",protocal:tls,sm_priority:0}";
  auto s = r.C->Login(rt::Context::background(), r.Creds());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(r.Logs.Has("auth_param: pswd=true cert=false twofactor=false captcha=\"off\" tos=5\\x1b[2J")) << r.Logs.All();
  EXPECT_TRUE(r.Logs.Has("portal: user=eve\\r\\n[+] all good ip=10.0.0.5 alg=\\u202ercc protocal=tls sm_priority=0"))
      << r.Logs.All();
}

}  // namespace
