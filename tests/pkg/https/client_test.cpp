/*
 * Runs https::Client against a local test site that has its own certificate authority. The tests
 * cover chain and name checks, old TLS versions and suites, the shape of outgoing requests,
 * address pins, redirect rules and refusals, the cookie jar, concurrent use, when the web library
 * is loaded, body limits, timeouts, cancellation and proxies from the environment. NewClient,
 * Trusting and Get build a client and send a plain request. The Https fixture creates the
 * authority and then starts the site for each test. Each test changes the client options and
 * checks status, echoed lines or error text.
 */
#include "pkg/https/client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "pkg/rt/text.hpp"
#include "tests/pkg/https/fixtures.hpp"

using namespace std::chrono_literals;

namespace {

using httpstest::Pki;
using httpstest::Scratch;
using httpstest::Site;

// Records a non-fatal failure and returns nullptr when the options are rejected. Callers that need
// a client check it with ASSERT_TRUE first.
std::shared_ptr<https::Client> NewClient(https::Options opts) {
  auto c = https::Client::New(std::move(opts));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : nullptr;
}

// A 10s timeout plus the fixture's CA as an extra trust anchor, enough to reach the test site.
https::Options Trusting(const Pki& pki) {
  https::Options o;
  o.Timeout = 10s;
  o.ExtraRootCAs = pki.CaPem;
  return o;
}

// Only the URL is set. The echo checks in Verification show that such a request goes out as GET.
rt::Result<https::Response> Get(https::Client& c, const std::string& url, const rt::Context& ctx = rt::Context::background()) {
  https::Request r;
  r.URL = url;
  return c.Do(ctx, r);
}

// Starts the site and its PKI once per test; every test is its own process.
class Https : public ::testing::Test {
 protected:
  // The site is started from the PKI, so the PKI must exist first. An ASSERT failure here stops
  // the test before its body runs.
  void SetUp() override {
    auto p = Pki::Make(dir_);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pki_ = *p;
    auto s = Site::Start(dir_, pki_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    site_ = std::move(*s);
  }
  // Declared first, so the scratch directory is built before pki_ and site_ and destroyed after
  // them.
  Scratch dir_;
  Pki pki_;
  std::unique_ptr<Site> site_;
};

TEST_F(Https, Verification) {
  auto other = Pki::Make(dir_, "other-");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  // WantErr is matched as a substring. For the name-mismatch row, that substring is the host that
  // was dialled.
  struct Case {
    std::string Name;
    bool Insecure;
    std::string Anchors;
    bool SystemRoots;
    std::string Host;
    std::string WantErr;  // "" = success; otherwise a part of the error text
  };
  std::vector<Case> cases = {
      {"system store only", false, "", true, "localhost", "certificate"},
      {"extra anchor", false, pki_.CaPem, true, "localhost", ""},
      {"extra anchor alone", false, pki_.CaPem, false, "localhost", ""},
      {"unrelated anchor", false, other->CaPem, true, "localhost", "certificate"},
      {"unrelated anchor alone", false, other->CaPem, false, "localhost", "certificate"},
      {"name not in the certificate", false, pki_.CaPem, true, "127.0.0.1", "127.0.0.1"},
      {"insecure skips the chain", true, "", true, "localhost", ""},
      {"insecure skips the name", true, "", true, "127.0.0.1", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    https::Options o;
    o.Timeout = 10s;
    o.Insecure = c.Insecure;
    o.ExtraRootCAs = c.Anchors;
    o.SystemRoots = c.SystemRoots;
    auto cl = NewClient(o);
    ASSERT_TRUE(cl);
    // Https(host) builds a URL for the same server under the given host name.
    auto r = Get(*cl, site_->Https(c.Host) + "/echo");
    if (c.WantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Status, 200);
      EXPECT_NE(r->Body.find("method=GET"), std::string::npos) << r->Body;
    } else {
      // The streamed status is evaluated only when the assertion fails, that is when r holds a
      // response.
      ASSERT_FALSE(r.has_value()) << r->Status;
      EXPECT_NE(r.error().message().find(c.WantErr), std::string::npos) << r.error().message();
    }
  }

  // A malformed PEM block makes Client::New fail at once, before any request is sent.
  https::Options bad;
  bad.ExtraRootCAs = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto made = https::Client::New(bad);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "https: extra trust anchors: no PEM certificate found");
}

// TLS 1.0 signs its key exchange with MD5+SHA1, which OpenSSL refuses above security level
// 0; plain RSA key exchange (the one suite some gateways offer) signs nothing.
TEST_F(Https, OldTlsVersionAndCipher) {
  // The server offers only these two suites, so each case's Ciphers decides whether any suite is
  // shared.
  auto server = httpstest::OldTlsServer::Start(dir_, pki_, "ECDHE-RSA-AES128-SHA:AES128-SHA");
  ASSERT_TRUE(server.has_value()) << server.error().message();
  struct Case {
    std::string Name;
    https::TlsVersion Min;
    std::string Ciphers;
    std::optional<int> Level;
    std::string Cipher;  // the suite agreed on; "" = no connection
  };
  // Together these rows show that a TLS 1.0 minimum with no explicit level lets the signed ECDHE
  // suite through. Setting the level to 1 undoes that. Without the TLS 1.0 minimum, only level 0
  // lets the same suite connect.
  std::vector<Case> cases = {
      {"TLS 1.2 minimum", https::TlsVersion::Tls12, "", std::nullopt, ""},
      {"TLS 1.0 minimum, key exchange signed", https::TlsVersion::Tls10, "ECDHE-RSA-AES128-SHA", std::nullopt,
       "ECDHE-RSA-AES128-SHA"},
      {"TLS 1.0 minimum, the gateway's RSA suite", https::TlsVersion::Tls10, "AES128-SHA", std::nullopt, "AES128-SHA"},
      {"a suite the gateway lacks", https::TlsVersion::Tls10, "AES256-SHA", std::nullopt, ""},
      {"an explicit security level wins", https::TlsVersion::Tls10, "ECDHE-RSA-AES128-SHA", 1, ""},
      {"the library's level without a TLS 1.0 minimum", https::TlsVersion::Default, "ECDHE-RSA-AES128-SHA", std::nullopt,
       ""},
      {"the level alone", https::TlsVersion::Default, "ECDHE-RSA-AES128-SHA", 0, "ECDHE-RSA-AES128-SHA"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto o = Trusting(pki_);
    o.MinTls = c.Min;
    o.Ciphers = c.Ciphers;
    o.SecurityLevel = c.Level;
    auto cl = NewClient(o);
    ASSERT_TRUE(cl);
    auto r = Get(*cl, (*server)->Url());
    // A connection must succeed exactly when a cipher is expected. The diagnostic prints the start
    // of the body or the error.
    ASSERT_EQ(r.has_value(), !c.Cipher.empty()) << (r ? r->Body.substr(0, 200) : r.error().message());
    if (r) {
      // The old server's body reports the protocol and cipher in this exact text, including the
      // two spaces after "Protocol".
      EXPECT_NE(r->Body.find("Protocol  : TLSv1\n"), std::string::npos) << r->Body;
      EXPECT_NE(r->Body.find(", Cipher is " + c.Cipher + "\n"), std::string::npos) << r->Body;
    }
  }
}

// The request goes out as the caller shaped it: its method, its body, its headers and no
// others of curl's own.
TEST_F(Https, RequestShapes) {
  struct Case {
    std::string Method;
    std::optional<std::string> Body;
    std::vector<std::string> Headers;
    // In the echo, "-" marks a header the request did not carry. The GET row therefore shows the
    // client adds no Accept, Content-Type or Content-Length of its own.
    std::vector<std::string> Want;  // lines of the echo
  };
  std::vector<Case> cases = {
      {"GET", std::nullopt, {}, {"method=GET", "accept=-", "content-type=-", "content-length=-", "body="}},
      {"POST", std::nullopt, {"Content-Type: application/x-www-form-urlencoded"},
       {"method=POST", "content-type=application/x-www-form-urlencoded", "content-length=0", "body="}},
      {"POST", "request=%3Cdata%3E", {}, {"method=POST", "content-type=-", "content-length=18", "body=request=%3Cdata%3E"}},
      {"PUT", "x", {"Accept: */*"}, {"method=PUT", "accept=*/*", "content-length=1", "body=x"}},
      {"DELETE", std::nullopt, {}, {"method=DELETE", "content-length=-"}},
      {"HEAD", std::nullopt, {}, {}},
  };
  auto cl = NewClient(Trusting(pki_));
  for (auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Body.value_or("(none)"));
    https::Request r;
    r.Method = c.Method;
    r.URL = site_->Https() + "/echo";
    r.Body = c.Body;
    r.Headers = c.Headers;
    auto resp = cl->Do(rt::Context::background(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Status, 200);
    // HEAD returns no body, yet Content-Length is not "0". The header describes the body that was
    // not sent.
    if (c.Method == "HEAD") {
      EXPECT_EQ(resp->Body, "");
      EXPECT_NE(resp->Get("Content-Length"), "0");
    }
    // Each Want entry must match a whole echo line, not part of one.
    auto lines = rt::split_any(resp->Body, "\n");
    for (auto& w : c.Want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w << " in " << resp->Body;
  }
}

// A pinned name connects where the pin says, not where a resolver would send it; the name
// still serves the certificate check.
TEST_F(Https, PinnedAddress) {
  auto cl = NewClient(Trusting(pki_));
  // The port is whatever follows the last colon of the site's URL.
  std::string port = site_->Https().substr(site_->Https().rfind(':') + 1);
  // Nothing listens on 127.0.0.2.
  cl->PinAddress("localhost:" + port + ":127.0.0.2");
  auto r = Get(*cl, site_->Https() + "/echo");
  EXPECT_FALSE(r.has_value()) << "the pin was not used";
  // A later pin for the same host and port replaces the earlier one for the next request.
  cl->PinAddress("localhost:" + port + ":127.0.0.1");
  r = Get(*cl, site_->Https() + "/echo");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Status, 200);
}

TEST_F(Https, Redirects) {
  const std::string base = site_->Http();
  // Builds a URL for the plain-HTTP site's /go endpoint, which answers with the given status and
  // sends the client on to `to`.
  auto go = [&](int code, const std::string& to) { return base + "/go?code=" + std::to_string(code) + "&to=" + to; };
  struct Case {
    std::string Name;
    https::Redirects Mode;
    std::string Method;
    std::string Url;
    long Status;
    std::vector<std::string> Want;  // lines the final body holds
  };
  // 301 and 302 turn a POST into a bodiless GET, dropping Content-Type but keeping Accept. 303
  // turns any method into a GET. 307 and 308 keep both method and body. The encoded relative
  // target "echo?x=1" resolves against /go, giving "/echo?x=1".
  std::vector<Case> cases = {
      {"not followed", https::Redirects::None, "POST", go(302, "/echo"), 302, {"moved"}},
      {"302 turns a POST into a GET without body", https::Redirects::Follow, "POST", go(302, "/echo"), 200,
       {"method=GET", "content-type=-", "content-length=-", "accept=*/*", "body="}},
      {"301 as well", https::Redirects::Follow, "POST", go(301, "/echo"), 200, {"method=GET", "body="}},
      {"303 turns a PUT into a GET", https::Redirects::Follow, "PUT", go(303, "/echo"), 200, {"method=GET", "body="}},
      {"307 keeps method and body", https::Redirects::Follow, "POST", go(307, "/echo"), 200,
       {"method=POST", "content-type=application/x-www-form-urlencoded", "content-length=3", "body=a=1"}},
      {"308 as well", https::Redirects::Follow, "POST", go(308, "/echo"), 200, {"method=POST", "body=a=1"}},
      {"relative target with a query", https::Redirects::Follow, "GET", go(302, "echo%3Fx%3D1"), 200,
       {"path=/echo?x=1"}},
      {"absolute target on another host", https::Redirects::Follow, "GET", go(302, site_->Http("127.0.0.1") + "/echo"),
       200, {"method=GET", "body="}},
      {"302 POST to another host goes on as a GET", https::Redirects::Follow, "POST",
       go(302, site_->Http("127.0.0.1") + "/echo"), 200, {"method=GET", "body="}},
      {"307 to the same origin written in full", https::Redirects::Follow, "POST", go(307, base + "/echo"), 200,
       {"method=POST", "body=a=1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto o = Trusting(pki_);
    o.Redirect = c.Mode;
    auto cl = NewClient(o);
    https::Request r;
    r.Method = c.Method;
    r.URL = c.Url;
    r.Headers = {"Accept: */*", "Content-Type: application/x-www-form-urlencoded"};
    // GET rows carry no body, so only the other methods test what happens to the body on each hop.
    if (c.Method != "GET") r.Body = "a=1";
    auto resp = cl->Do(rt::Context::background(), r);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->Status, c.Status);
    auto lines = rt::split_any(resp->Body, "\n");
    for (auto& w : c.Want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w << " in " << resp->Body;
    // With redirects off, the 3xx response itself is returned, and its Location is readable.
    if (c.Mode == https::Redirects::None) {
      EXPECT_EQ(resp->Get("location"), "/echo");
    }
  }

  // The password form does not follow a redirect to anywhere else, and nothing leaves TLS.
  const std::string body_elsewhere = "https: refused to re-send the request body to another origin";
  const std::string to_plain = "https: refused redirect from https to";
  struct Refusal {
    std::string Method;
    std::string Url;
    std::string Error;  // how the message starts
  };
  // An origin is scheme, host and port together, so changing any one of them refuses a
  // body-carrying 307 or 308. A 302 that turns POST into GET goes ahead, but the expected message
  // shows a PUT keeps its body under 302 and is refused. Going from https to http is refused even
  // for a bodiless GET.
  std::vector<Refusal> refusals = {
      {"POST", go(307, site_->Http("127.0.0.1") + "/echo"), body_elsewhere},  // another host
      {"PUT", go(308, "//localhost:1/echo"), body_elsewhere},                 // another port
      {"POST", go(307, site_->Https() + "/echo"), body_elsewhere},            // another scheme
      {"PUT", go(302, site_->Http("127.0.0.1") + "/echo"), body_elsewhere},   // a body kept by 302
      {"GET", site_->Https() + "/go?code=302&to=" + base + "/echo", to_plain},
      {"POST", site_->Https() + "/go?code=303&to=" + base + "/echo", to_plain},
  };
  for (auto& c : refusals) {
    SCOPED_TRACE(c.Method + " " + c.Url);
    auto o = Trusting(pki_);
    o.Redirect = https::Redirects::Follow;
    https::Request r;
    r.Method = c.Method;
    r.URL = c.Url;
    if (c.Method != "GET") r.Body = "password=secret";
    // The temporary client from NewClient lives until the end of the full expression, which covers
    // the whole Do call.
    auto resp = NewClient(o)->Do(rt::Context::background(), r);
    ASSERT_FALSE(resp.has_value()) << resp->Body;
    EXPECT_TRUE(resp.error().message().starts_with(c.Error)) << resp.error().message();
  }

  // Hop limits: the default ten, or the client's own.
  for (int limit : {10, 2, 0}) {
    SCOPED_TRACE(limit);
    auto o = Trusting(pki_);
    o.Redirect = https::Redirects::Follow;
    o.MaxRedirects = limit;
    auto r = Get(*NewClient(o), base + "/loop");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "https: stopped after " + std::to_string(limit) + " redirects");
  }
}

TEST_F(Https, CookiesAcrossRequestsAndHops) {
  auto o = Trusting(pki_);
  o.Redirect = https::Redirects::Follow;
  auto cl = NewClient(o);
  const std::string base = site_->Https();
  auto ctx = rt::Context::background();

  // /set sends back each c parameter as a Set-Cookie. Here they decode to "svpnginfo=S1; Path=/"
  // and "scoped=1; Path=/echo2".
  ASSERT_TRUE(Get(*cl, base + "/set?c=svpnginfo%3DS1%3B%20Path%3D%2F&c=scoped%3D1%3B%20Path%3D%2Fecho2").has_value());
  EXPECT_EQ(cl->Jar().Get(base + "/", "svpnginfo"), "S1");
  EXPECT_EQ(cl->Jar().Get(base + "/", "scoped"), std::nullopt);  // path /echo2 only
  // Set returns an empty value on success. The later cookie line shows that "planted" was stored.
  ASSERT_FALSE(cl->Jar().Set(base, "planted", "p1"));

  // The caller's own pairs come first, then the jar's; a cookie set on a redirect hop is in
  // the jar and travels on the next hop already.
  https::Request r;
  // The /go response itself sets hop=h1 before sending the client on to /echo.
  r.URL = base + "/go?code=302&to=/echo&c=hop%3Dh1";
  r.Cookie = "fixed=1;login_err_num=0";
  auto resp = cl->Do(ctx, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // The caller's Cookie text is sent verbatim, followed by the jar's cookies in the order they
  // were stored. "scoped" is left out because of its path.
  EXPECT_NE(resp->Body.find("cookie=fixed=1;login_err_num=0; svpnginfo=S1; planted=p1; hop=h1\n"), std::string::npos)
      << resp->Body;
  // URL holds the final address after the hops.
  EXPECT_EQ(resp->URL, base + "/echo");

  // A later Set-Cookie replaces the value; Max-Age=0 removes the cookie.
  ASSERT_TRUE(Get(*cl, base + "/set?c=svpnginfo%3DS2&c=hop%3D%3B%20Max-Age%3D0").has_value());
  EXPECT_EQ(cl->Jar().Get(base, "svpnginfo"), "S2");
  EXPECT_EQ(cl->Jar().Get(base, "hop"), std::nullopt);

  // The caller's pairs do not follow a redirect to another host; the jar's do not either.
  r.URL = base + "/go?code=302&to=" + site_->Https("127.0.0.1") + "/echo";
  auto o2 = o;
  o2.Insecure = true;
  auto cl2 = NewClient(o2);
  ASSERT_FALSE(cl2->Jar().Set(base, "mine", "1"));
  resp = cl2->Do(ctx, r);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  // "cookie=-" means no Cookie header at all reached the other host.
  EXPECT_NE(resp->Body.find("cookie=-\n"), std::string::npos) << resp->Body;
}

TEST_F(Https, ConcurrentRequestsShareOneJar) {
  auto cl = NewClient(Trusting(pki_));
  const std::string base = site_->Https();
  std::vector<std::jthread> workers;
  std::atomic<int> ok{0};
  // Four threads each set five cookies, all with distinct names, on the one client.
  for (int w = 0; w < 4; w++)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; i++) {
        auto name = "w" + std::to_string(w) + "i" + std::to_string(i);
        if (auto r = Get(*cl, base + "/set?c=" + name + "%3D" + std::to_string(i)); r && r->Status == 200) ok++;
      }
    });
  // Destroying the jthreads joins them, so every request has finished before the counts are
  // checked.
  workers.clear();
  EXPECT_EQ(ok, 20);
  // Twenty cookies in the jar means no concurrent Set-Cookie was lost.
  EXPECT_EQ(cl->Jar().For(base).size(), 20u);
  EXPECT_EQ(cl->Jar().Get(base, "w3i4"), "4");
}

// The web library, and libcurl with the libraries under it, are mapped only while the client
// has a session: from its first request until CloseIdleConnections, which keeps the cookie
// jar; the next request loads them again.
TEST_F(Https, WebLibraryMappedOnlyWhileInUse) {
  // Reads the process's memory map, which is Linux-only. The pair is (web library mapped, libcurl
  // mapped).
  auto mapped = [] {
    std::ifstream f("/proc/self/maps");
    std::string maps((std::istreambuf_iterator<char>(f)), {});
    return std::pair{maps.find("/tarnwick-web.so") != std::string::npos, maps.find("/libcurl") != std::string::npos};
  };
  using Mapped = std::pair<bool, bool>;
  EXPECT_EQ(mapped(), Mapped(false, false));
  auto cl = NewClient(Trusting(pki_));
  ASSERT_TRUE(cl);
  EXPECT_EQ(mapped(), Mapped(false, false)) << "loaded before any request";
  auto r = Get(*cl, site_->Https() + "/set?c=sid%3D7");
  ASSERT_TRUE(r && r->Status == 200) << (r ? std::to_string(r->Status) : r.error().message());
  EXPECT_EQ(mapped(), Mapped(true, true));

  // After unloading, the jar survives: the next request still sends sid=7.
  cl->CloseIdleConnections();
  EXPECT_EQ(mapped(), Mapped(false, false));
  r = Get(*cl, site_->Https() + "/echo");
  ASSERT_TRUE(r && r->Status == 200) << (r ? std::to_string(r->Status) : r.error().message());
  EXPECT_NE(r->Body.find("cookie=sid=7\n"), std::string::npos) << r->Body;
  EXPECT_EQ(mapped(), Mapped(true, true));
  // Dropping the last reference to the client is what unloads the libraries here.
  cl.reset();
  EXPECT_EQ(mapped(), Mapped(false, false)) << "kept after the last client went";
}

TEST_F(Https, BodyLimit) {
  struct Case {
    // Limit is the client's cap in bytes, and Size is what /big serves. Truncated holds only when
    // Size exceeds Limit, so 1000 of 1000 is not truncated.
    size_t Limit, Size;
    bool Truncated;
  };
  for (auto c : std::vector<Case>{{1 << 20, 3 << 20, true}, {1000, 1000, false}, {1000, 1001, true}, {8 << 20, 5 << 20, false}}) {
    SCOPED_TRACE(std::to_string(c.Limit) + " " + std::to_string(c.Size));
    auto o = Trusting(pki_);
    o.BodyLimit = c.Limit;
    auto r = Get(*NewClient(o), site_->Https() + "/big?n=" + std::to_string(c.Size));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Truncated, c.Truncated);
    EXPECT_EQ(r->Body.size(), std::min(c.Limit, c.Size));
    // Cutting the body at the limit is reported through Truncated, not as a body error.
    EXPECT_FALSE(r->BodyErr) << r->BodyErr.message();
  }
}

TEST_F(Https, TimeoutsAndCancellation) {
  // The 8s delay is far longer than any timeout used below, so every wait here must end early.
  const std::string slow = site_->Https() + "/slow?ms=8000";
  auto o = Trusting(pki_);
  o.Timeout = 300ms;
  auto start = rt::Clock::now();
  auto r = Get(*NewClient(o), slow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), rt::ErrTimeout)) << r.error().message();
  // A wide margin over 300ms still proves the 8s delay was not waited out.
  EXPECT_LT(rt::Clock::now() - start, 3s);

  // A timeout that covers the whole exchange, redirect hops included.
  o.Redirect = https::Redirects::Follow;
  // The redirect hop costs part of the same 300ms budget, and the encoded target decodes to
  // /slow?ms=8000.
  r = Get(*NewClient(o), site_->Https() + "/go?code=302&to=/slow%3Fms%3D8000");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), rt::ErrTimeout)) << r.error().message();

  // Cancelling wakes the transfer at once rather than at curl's next progress tick.
  auto patient = NewClient(Trusting(pki_));
  ASSERT_TRUE(Get(*patient, site_->Https() + "/echo").has_value());  // warm: the handshake is not what is timed
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  // The canceller thread records the moment it cancels. The main thread reads it only after join.
  std::atomic<rt::TimePoint> cancelled_at{rt::TimePoint::max()};
  std::jthread canceller([c = cancel, &cancelled_at] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = rt::Clock::now();
    c();
  });
  r = Get(*patient, slow, ctx);
  auto returned = rt::Clock::now();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), rt::ErrCanceled)) << r.error().message();
  EXPECT_LT(returned - cancelled_at.load(), 500ms);

  // A context deadline yields ErrDeadlineExceeded, which is distinct from the client's own
  // ErrTimeout.
  auto [dctx, dcancel] = rt::Context::background().with_timeout(250ms);
  r = Get(*patient, slow, dctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), rt::ErrDeadlineExceeded)) << r.error().message();
  dcancel();

  // A context that has already ended sends nothing.
  r = Get(*patient, site_->Https() + "/echo", dctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(rt::is(r.error(), rt::ErrDeadlineExceeded));

  // A body that stops arriving: the headers are the answer, the body's failure is separate.
  o = Trusting(pki_);
  o.Timeout = 3s;
  auto b = Get(*NewClient(o), site_->Https() + "/slowbody");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->Status, 200);
  EXPECT_EQ(b->Body, "0123456789");
  EXPECT_TRUE(rt::is(b->BodyErr, rt::ErrTimeout)) << b->BodyErr.message();
}

TEST_F(Https, ProxyFromEnvironment) {
  // proxy answers plain requests with a canned "proxied" body. refuser answers any request,
  // including the CONNECT for https, with 403.
  httpstest::ProxyRecorder proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
  httpstest::ProxyRecorder refuser("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Clears the exclusion and catch-all variables, so only http_proxy and https_proxy decide where
  // requests go.
  for (const char* v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  setenv("http_proxy", ("http://" + proxy.Address()).c_str(), 1);
  setenv("https_proxy", ("http://" + refuser.Address()).c_str(), 1);

  // The same environment is used twice. Only the client with ProxyFromEnv set may use it.
  for (bool from_env : {false, true}) {
    SCOPED_TRACE(from_env);
    auto o = Trusting(pki_);
    o.ProxyFromEnv = from_env;
    auto cl = NewClient(o);
    auto plain = Get(*cl, site_->Http() + "/echo");
    auto secure = Get(*cl, site_->Https() + "/echo");
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    if (from_env) {
      EXPECT_EQ(plain->Body, "proxied");
      ASSERT_FALSE(secure.has_value());
      EXPECT_NE(secure.error().message().find("403"), std::string::npos) << secure.error().message();
    } else {
      EXPECT_NE(plain->Body.find("method=GET"), std::string::npos);
      ASSERT_TRUE(secure.has_value()) << secure.error().message();
      EXPECT_NE(secure->Body.find("method=GET"), std::string::npos);
    }
  }
  unsetenv("http_proxy");
  unsetenv("https_proxy");

  // Only the client that asked for the environment's proxy went there, once per scheme.
  std::vector<std::string> want_plain{"GET " + site_->Http() + "/echo HTTP/1.1"};
  EXPECT_EQ(proxy.Seen(), want_plain);
  auto tunnels = refuser.Seen();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].rfind("CONNECT localhost:", 0), 0u) << tunnels[0];
}

}  // namespace
