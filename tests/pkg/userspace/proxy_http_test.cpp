// HTTP side of the local proxies: CONNECT tunnels and forward requests, against curl, a
// Python origin and raw sockets.
#include "proxy_fixtures.hpp"

namespace proxytest {
namespace {

// Dials the kernel but remembers what it was asked for.
struct RecordingDial {
  std::mutex mu;
  std::vector<std::pair<std::string, uint16_t>> calls;
  uint16_t redirect_to = 0;  // when set, every dial goes to 127.0.0.1:redirect_to
  userspace::dialFunc fn() {
    return [this](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
      {
        std::lock_guard lk(mu);
        calls.emplace_back(host, port);
      }
      if (redirect_to) return kernelDial()(ctx, "127.0.0.1", redirect_to);
      return kernelDial()(ctx, host, port);
    };
  }
};

TEST(ProxyHTTP, CurlForwardKeepsClientConnectionAlive) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  auto a = randomBytes(2 * 1024 * 1024 + 3, 1), b = randomBytes(700 * 1024, 2);
  auto ua = origin.addFile("a.bin", a), ub = origin.addFile("b.bin", b);
  Proxy proxy;
  TempDir out;
  auto r = curl({"-v", "-x", "http://" + proxy.addr(), ua, "-o", out.file("a"), ub, "-o", out.file("b")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out.file("a")) == a);
  EXPECT_TRUE(readFile(out.file("b")) == b);
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

TEST(ProxyHTTP, CurlConnectTunnel) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  auto data = randomBytes(3 * 1024 * 1024, 3);
  auto url = origin.addFile("t.bin", data);
  Proxy proxy;
  TempDir out;
  auto r = curl({"-v", "-p", "-x", "http://" + proxy.addr(), url, "-o", out.file("t")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HTTP/1.1 200 Connection Established"), std::string::npos) << r.output;
  EXPECT_TRUE(readFile(out.file("t")) == data);
}

TEST(ProxyHTTP, ResponseFramingsAndUploads) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  Proxy proxy;
  TempDir out;
  const std::string px = "http://" + proxy.addr();
  // Length-framed, chunked and close-delimited origin bodies, to HTTP/1.1 and HTTP/1.0 clients.
  for (std::string path : {"/gen/3000000", "/chunked/3000001", "/close/3000002"}) {
    for (bool http10 : {false, true}) {
      std::vector<std::string> args = {"-x", px, origin.url(path), "-o", out.file("body")};
      if (http10) args.insert(args.begin(), "-0");
      auto r = curl(args);
      ASSERT_EQ(r.status, 0) << path << " " << r.output;
      auto body = readFile(out.file("body"));
      EXPECT_EQ(body.size(), std::stoul(path.substr(path.rfind('/') + 1))) << path;
      EXPECT_TRUE(isPattern(body)) << path;
    }
  }
  // Uploads: a small body, and one large enough to be streamed through.
  for (size_t n : {size_t(1000), size_t(5 * 1024 * 1024)}) {
    auto data = randomBytes(n, 9);
    writeFile(out.file("up"), data);
    auto r = curl({"-x", px, "--data-binary", "@" + out.file("up"), origin.url("/echo")});
    ASSERT_EQ(r.status, 0) << r.output;
    auto want = curl({"--data-binary", "@" + out.file("up"), origin.url("/echo")});
    EXPECT_EQ(r.output, want.output);
    EXPECT_TRUE(r.output.starts_with("POST " + std::to_string(n) + " ")) << r.output;
  }
  // A chunked upload of unknown length.
  writeFile(out.file("up"), randomBytes(200000, 4));
  auto r = curl({"-x", px, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + out.file("up"), origin.url("/echo")});
  EXPECT_TRUE(r.output.starts_with("POST 200000 ")) << r.output;
  // HEAD keeps the length header but has no body.
  r = curl({"-I", "-x", px, origin.url("/gen/12345")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Content-Length: 12345"), std::string::npos) << r.output;
}

TEST(ProxyHTTP, ForwardHeadersReachTheOriginWithoutProxyHeaders) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  Proxy proxy;
  auto r = curl({"-x", "http://" + proxy.addr(), "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "X-Keep: yes",
                 "-H", "Cookie: a=b", "-A", "agent/1", origin.url("/headers?x=1")});
  ASSERT_EQ(r.status, 0) << r.output;
  // The query string was asked for, and the origin saw the origin-form target.
  r = curl({"-x", "http://" + proxy.addr(), "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "X-Keep: yes", "-H",
            "Cookie: a=b", "-A", "agent/1", origin.url("/headers")});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto& seen = r.output;
  EXPECT_TRUE(seen.starts_with("GET /headers HTTP/1.1\n")) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(origin.port()) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Keep: yes\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Cookie: a=b\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("User-Agent: agent/1\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-"), std::string::npos) << seen;

  // Raw, to see exactly what comes back for a request without an absolute URL; the
  // connection stays usable afterwards.
  auto c = connectTo(proxy.port);
  ASSERT_TRUE(send(*c, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = readHead(*c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 39\r\n"), std::string::npos) << head;
  EXPECT_EQ(readN(*c, 39), "proxy requests require an absolute URL\n");
  ASSERT_TRUE(send(*c, "GET " + origin.url("/redirect/0") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  head = readHead(*c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;  // the origin's "close" stays on its side
  EXPECT_EQ(readN(*c, 4), "done");
}

TEST(ProxyHTTP, RedirectsAreFollowed) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  Proxy proxy;
  const std::string px = "http://" + proxy.addr();
  auto r = curl({"-i", "-x", px, origin.url("/redirect/10")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 200 OK")) << r.output;
  EXPECT_TRUE(r.output.ends_with("done")) << r.output;

  // A loop ends after 10 redirects, with 11 requests at the origin.
  r = curl({"-i", "-x", px, origin.url("/loop")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 502 Bad Gateway")) << r.output;
  auto want = "Get \"" + origin.url("/loop") + "\": stopped after 10 redirects\n";
  EXPECT_TRUE(r.output.ends_with(want)) << r.output;
  EXPECT_TRUE(proxy.log.WaitFor("userspace: HTTP GET " + origin.url("/loop") + ": " + want.substr(0, want.size() - 1)))
      << proxy.log.all();
  EXPECT_EQ(curl({origin.url("/count?/loop")}).output, "11");

  // 303 turns a POST into a GET without body; 307 sends method and body again.
  r = curl({"-x", px, "--data-binary", "hello", origin.url("/r303")});
  EXPECT_EQ(r.output, "GET 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << r.output;
  r = curl({"-x", px, "--data-binary", "hello", origin.url("/r307")});
  EXPECT_EQ(r.output, "POST 5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824") << r.output;
}

TEST(ProxyHTTP, ForwardFailureIs502WithTheErrorText) {
  Proxy proxy;
  uint16_t closed = freePort();
  auto url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  auto r = curl({"-i", "-x", "http://" + proxy.addr(), url});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 502 Bad Gateway")) << r.output;
  EXPECT_NE(r.output.find("Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: "),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(proxy.log.WaitFor("userspace: HTTP GET " + url + ": Get ")) << proxy.log.all();

  r = curl({"-i", "-x", "http://" + proxy.addr(), "ftp://127.0.0.1/x"});
  EXPECT_NE(r.output.find("unsupported protocol scheme \"ftp\""), std::string::npos) << r.output;
}

TEST(ProxyHTTP, ConnectTargets) {
  EchoServer echo;
  RecordingDial dial;
  dial.redirect_to = echo.port();
  Proxy proxy(dial.fn());
  // Without a port the tunnel goes to 443; bytes sent right behind the request are kept.
  auto c = connectTo(proxy.port);
  ASSERT_TRUE(send(*c, "CONNECT intranet.example HTTP/1.1\r\nHost: intranet.example\r\n\r\nearly"));
  EXPECT_EQ(readN(*c, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(readN(*c, 5), "early");
  ASSERT_TRUE(send(*c, "more"));
  EXPECT_EQ(readN(*c, 4), "more");
  {
    std::lock_guard lk(dial.mu);
    ASSERT_EQ(dial.calls.size(), 1u);
    EXPECT_EQ(dial.calls[0], (std::pair<std::string, uint16_t>{"intranet.example", 443}));
  }
  c = connectTo(proxy.port);
  ASSERT_TRUE(send(*c, "CONNECT [fd00::5]:8443 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(readN(*c, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  {
    std::lock_guard lk(dial.mu);
    EXPECT_EQ(dial.calls.back(), (std::pair<std::string, uint16_t>{"fd00::5", 8443}));
  }
  // Bad ports get the bare 400 line and no dial.
  for (auto target : {"intranet.example:0", "intranet.example:70000", "intranet.example:http", "intranet.example:"}) {
    auto b = connectTo(proxy.port);
    ASSERT_TRUE(send(*b, std::string("CONNECT ") + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(readAll(*b), "HTTP/1.1 400 Bad Request\r\n\r\n") << target;
  }
  std::lock_guard lk(dial.mu);
  EXPECT_EQ(dial.calls.size(), 2u);
}

TEST(ProxyHTTP, ConnectDialFailureAndOriginClose) {
  Proxy proxy;
  uint16_t closed = freePort();
  auto c = connectTo(proxy.port);
  auto target = "127.0.0.1:" + std::to_string(closed);
  ASSERT_TRUE(send(*c, "CONNECT " + target + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(readAll(*c), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_TRUE(proxy.log.WaitFor("userspace: CONNECT " + target + ": dial tcp " + target + ": connect: ")) << proxy.log.all();

  // The origin ends the tunnel while the client is still sending: the client is closed too.
  ScriptedServer bye([](rt::FdStream& s) { (void)s.write(std::string_view("bye")); });
  auto t = connectTo(proxy.port);
  ASSERT_TRUE(send(*t, "CONNECT 127.0.0.1:" + std::to_string(bye.port()) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(readN(*t, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; i++) {
      if (!send(*t, std::string(1024, 'x'))) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string err;
  auto rest = readAll(*t, &err);
  EXPECT_EQ(rest, "bye");
  EXPECT_NE(err, "i/o timeout");
  stop = true;
  writer.join();
}

TEST(ProxyHTTP, BadInputIsRejectedAndOthersAreServed) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  Proxy proxy;
  // A client that connects and says nothing holds only its own connection.
  auto silent = connectTo(proxy.port);
  auto half = connectTo(proxy.port);
  ASSERT_TRUE(send(*half, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0"));  // and then nothing

  const std::string reject = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", 13)},
      {"tls hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"binary", std::string("\x00\xff\r\n\r\n", 6)},
      {"bad version", "GET http://a/ HTTX/1.1\r\n\r\n"},
      {"bad header", "GET http://a/ HTTP/1.1\r\nno colon here\r\n\r\n"},
      {"two lengths", "POST http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx"},
  };
  for (const auto& c : cases) {
    auto s = connectTo(proxy.port);
    ASSERT_TRUE(send(*s, c.input));
    EXPECT_EQ(readAll(*s), reject) << c.what;
  }

  // A head beyond the limit is refused instead of collected: one huge header, then an
  // endless stream of small ones.
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  {
    auto s = connectTo(proxy.port);
    ASSERT_TRUE(send(*s, "GET http://a/ HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n"));
    EXPECT_TRUE(readAll(*s).starts_with(too_large));
  }
  {
    auto s = connectTo(proxy.port);
    ASSERT_TRUE(send(*s, "GET http://a/ HTTP/1.1\r\n"));
    std::string got;
    std::thread reader([&] { got = readAll(*s); });
    for (int i = 0; i < 200000; i++)
      if (!send(*s, "X-More: " + std::to_string(i) + "\r\n")) break;
    reader.join();
    EXPECT_TRUE(got.starts_with(too_large)) << got.substr(0, 100);
  }

  // Still serving, while the silent clients wait.
  auto r = curl({"-x", "http://" + proxy.addr(), origin.url("/redirect/0")});
  EXPECT_EQ(r.output, "done");
}

TEST(ProxyHTTP, ClientVanishingMidTransfer) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  Proxy proxy;
  for (int round = 0; round < 3; round++) {
    // Forward request: read a little of a large body, then disappear.
    auto c = connectTo(proxy.port);
    ASSERT_TRUE(send(*c, "GET " + origin.url("/gen/50000000") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(readHead(*c).starts_with("HTTP/1.1 200 OK"));
    readN(*c, 100000);
    c.reset();
    // Tunnel: same through CONNECT.
    auto t = connectTo(proxy.port);
    ASSERT_TRUE(send(*t, "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\nGET /gen/50000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    readN(*t, 39 + 100000);
    t.reset();
    // Upload cut short.
    auto u = connectTo(proxy.port);
    ASSERT_TRUE(send(*u, "POST " + origin.url("/echo") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'u')));
    u.reset();
  }
  auto r = curl({"-x", "http://" + proxy.addr(), origin.url("/redirect/0")});
  EXPECT_EQ(r.output, "done");
}

TEST(ProxyHTTP, CloseEndsLiveConnectionsPromptly) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  EchoServer echo;
  // A dial that only ends with its context, like a tunnel that never answers.
  std::atomic<int> hanging{0};
  auto dial = [&](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
    if (host == "hang.example") {
      hanging++;
      ctx.wait();
      return rt::fail(ctx.err());
    }
    return kernelDial()(ctx, host, port);
  };
  Proxy proxy(dial);
  auto silent = connectTo(proxy.port);
  auto bridged = connectTo(proxy.port);
  ASSERT_TRUE(send(*bridged, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\nx"));
  EXPECT_EQ(readN(*bridged, 40), "HTTP/1.1 200 Connection Established\r\n\r\nx");
  auto dialing = connectTo(proxy.port);
  ASSERT_TRUE(send(*dialing, "CONNECT hang.example:80 HTTP/1.1\r\n\r\n"));
  auto stalled = connectTo(proxy.port);  // the origin sends 10 of 1000 bytes, then waits
  ASSERT_TRUE(send(*stalled, "GET " + origin.url("/stall") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(readHead(*stalled).starts_with("HTTP/1.1 200 OK"));
  for (int i = 0; i < 200 && hanging == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hanging, 1);

  auto t0 = std::chrono::steady_clock::now();
  proxy.server->close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s) << "close() waited for its connections";  // a hang detector, not a speed goal
  for (auto* s : {silent.get(), bridged.get(), dialing.get(), stalled.get()}) {
    std::string err;
    readAll(*s, &err);
    EXPECT_NE(err, "i/o timeout");
  }
  EXPECT_FALSE(rt::dial_tcp(rt::Context::background(), "127.0.0.1", proxy.port, 2s));
}

}  // namespace
}  // namespace proxytest
