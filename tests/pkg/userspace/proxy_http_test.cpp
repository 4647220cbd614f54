// HTTP side of the local proxies: CONNECT tunnels and forward requests, against curl, a
// Python origin and raw sockets.
#include "proxy_fixtures.hpp"

namespace proxytest {
namespace {

// Dials the kernel but remembers what it was asked for.
struct RecordingDial {
  std::mutex Mu;
  std::vector<std::pair<std::string, uint16_t>> Calls;
  uint16_t RedirectTo = 0;  // when set, every dial goes to 127.0.0.1:redirect_to
  userspace::DialFunc GetFn() {
    return [this](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
      {
        std::lock_guard lk(Mu);
        Calls.emplace_back(host, port);
      }
      if (RedirectTo) return KernelDial()(ctx, "127.0.0.1", RedirectTo);
      return KernelDial()(ctx, host, port);
    };
  }
};

TEST(ProxyHTTP, CurlForwardKeepsClientConnectionAlive) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  auto a = RandomBytes(2 * 1024 * 1024 + 3, 1), b = RandomBytes(700 * 1024, 2);
  auto ua = origin.AddFile("a.bin", a), ub = origin.AddFile("b.bin", b);
  Proxy proxy;
  TempDir out;
  auto r = Curl({"-v", "-x", "http://" + proxy.Addr(), ua, "-o", out.File("a"), ub, "-o", out.File("b")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadFile(out.File("a")) == a);
  EXPECT_TRUE(ReadFile(out.File("b")) == b);
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

TEST(ProxyHTTP, CurlConnectTunnel) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  auto data = RandomBytes(3 * 1024 * 1024, 3);
  auto url = origin.AddFile("t.bin", data);
  Proxy proxy;
  TempDir out;
  auto r = Curl({"-v", "-p", "-x", "http://" + proxy.Addr(), url, "-o", out.File("t")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HTTP/1.1 200 Connection Established"), std::string::npos) << r.output;
  EXPECT_TRUE(ReadFile(out.File("t")) == data);
}

TEST(ProxyHTTP, ResponseFramingsAndUploads) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  Proxy proxy;
  TempDir out;
  const std::string px = "http://" + proxy.Addr();
  // Length-framed, chunked and close-delimited origin bodies, to HTTP/1.1 and HTTP/1.0 clients.
  for (std::string path : {"/gen/3000000", "/chunked/3000001", "/close/3000002"}) {
    for (bool http10 : {false, true}) {
      std::vector<std::string> args = {"-x", px, origin.GetUrl(path), "-o", out.File("body")};
      if (http10) args.insert(args.begin(), "-0");
      auto r = Curl(args);
      ASSERT_EQ(r.status, 0) << path << " " << r.output;
      auto body = ReadFile(out.File("body"));
      EXPECT_EQ(body.size(), std::stoul(path.substr(path.rfind('/') + 1))) << path;
      EXPECT_TRUE(IsPattern(body)) << path;
    }
  }
  // Uploads: a small body, and one large enough to be streamed through.
  for (size_t n : {size_t(1000), size_t(5 * 1024 * 1024)}) {
    auto data = RandomBytes(n, 9);
    WriteFile(out.File("up"), data);
    auto r = Curl({"-x", px, "--data-binary", "@" + out.File("up"), origin.GetUrl("/echo")});
    ASSERT_EQ(r.status, 0) << r.output;
    auto want = Curl({"--data-binary", "@" + out.File("up"), origin.GetUrl("/echo")});
    EXPECT_EQ(r.output, want.output);
    EXPECT_TRUE(r.output.starts_with("POST " + std::to_string(n) + " ")) << r.output;
  }
  // A chunked upload of unknown length.
  WriteFile(out.File("up"), RandomBytes(200000, 4));
  auto r = Curl({"-x", px, "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + out.File("up"), origin.GetUrl("/echo")});
  EXPECT_TRUE(r.output.starts_with("POST 200000 ")) << r.output;
  // HEAD keeps the length header but has no body.
  r = Curl({"-I", "-x", px, origin.GetUrl("/gen/12345")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Content-Length: 12345"), std::string::npos) << r.output;
}

TEST(ProxyHTTP, ForwardHeadersReachTheOriginWithoutProxyHeaders) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  Proxy proxy;
  auto r = Curl({"-x", "http://" + proxy.Addr(), "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "X-Keep: yes",
                 "-H", "Cookie: a=b", "-A", "agent/1", origin.GetUrl("/headers?x=1")});
  ASSERT_EQ(r.status, 0) << r.output;
  // The query string was asked for, and the origin saw the origin-form target.
  r = Curl({"-x", "http://" + proxy.Addr(), "-H", "Proxy-Authorization: Basic c2VjcmV0", "-H", "X-Keep: yes", "-H",
            "Cookie: a=b", "-A", "agent/1", origin.GetUrl("/headers")});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto& seen = r.output;
  EXPECT_TRUE(seen.starts_with("GET /headers HTTP/1.1\n")) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(origin.Port()) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Keep: yes\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Cookie: a=b\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("User-Agent: agent/1\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Proxy-"), std::string::npos) << seen;

  // Raw, to see exactly what comes back for a request without an absolute URL; the
  // connection stays usable afterwards.
  auto c = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*c, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = ReadHead(*c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 Bad Request\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 39\r\n"), std::string::npos) << head;
  EXPECT_EQ(ReadN(*c, 39), "proxy requests require an absolute URL\n");
  ASSERT_TRUE(Send(*c, "GET " + origin.GetUrl("/redirect/0") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  head = ReadHead(*c);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;  // the origin's "close" stays on its side
  EXPECT_EQ(ReadN(*c, 4), "done");
}

// Requests of one client to the same origin share a connection to it; one the origin has
// closed meanwhile is replaced without the client noticing.
TEST(ProxyHTTP, KeptOriginConnectionServesTheNextRequest) {
  std::atomic<int> conns{0};
  ScriptedServer origin([&](rt::FdStream& s) {
    int c = ++conns;
    for (int r = 1; r <= 2; r++) {  // then it closes, as an origin's idle timeout would
      auto head = ReadHead(s);
      if (head.empty()) return;
      bool close = head.find("Connection: close") != std::string::npos;
      auto body = fmt::format("c{}r{}", c, r);
      Send(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
      if (close) return;
    }
  });
  ScriptedServer other([](rt::FdStream& s) {
    if (!ReadHead(s).empty()) Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother");
  });
  Proxy proxy;
  auto c = ConnectTo(proxy.Port);
  auto get = [&](uint16_t port) {
    if (!Send(*c, fmt::format("GET http://127.0.0.1:{}/ HTTP/1.1\r\nHost: x\r\n\r\n", port))) return std::string("<send>");
    auto head = ReadHead(*c);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
    return ReadN(*c, head.find("Content-Length: 5") != std::string::npos ? 5 : 4);
  };
  EXPECT_EQ(get(origin.Port()), "c1r1");
  EXPECT_EQ(get(origin.Port()), "c1r2");
  EXPECT_EQ(get(origin.Port()), "c2r1");  // the first connection was closed after two answers
  EXPECT_EQ(get(other.Port()), "other");
  EXPECT_EQ(get(origin.Port()), "c3r1");  // the kept one was given up for the other origin
  EXPECT_EQ(origin.Accepted(), 3u);
}

TEST(ProxyHTTP, RedirectsAreFollowed) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  Proxy proxy;
  const std::string px = "http://" + proxy.Addr();
  auto r = Curl({"-i", "-x", px, origin.GetUrl("/redirect/10")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 200 OK")) << r.output;
  EXPECT_TRUE(r.output.ends_with("done")) << r.output;

  // A loop ends after 10 redirects, with 11 requests at the origin.
  r = Curl({"-i", "-x", px, origin.GetUrl("/loop")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 502 Bad Gateway")) << r.output;
  auto want = "Get \"" + origin.GetUrl("/loop") + "\": stopped after 10 redirects\n";
  EXPECT_TRUE(r.output.ends_with(want)) << r.output;
  EXPECT_TRUE(proxy.Log.WaitFor("userspace: HTTP GET " + origin.GetUrl("/loop") + ": " + want.substr(0, want.size() - 1)))
      << proxy.Log.All();
  EXPECT_EQ(Curl({origin.GetUrl("/count?/loop")}).output, "11");

  // 303 turns a POST into a GET without body; 307 sends method and body again.
  r = Curl({"-x", px, "--data-binary", "hello", origin.GetUrl("/r303")});
  EXPECT_EQ(r.output, "GET 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") << r.output;
  r = Curl({"-x", px, "--data-binary", "hello", origin.GetUrl("/r307")});
  EXPECT_EQ(r.output, "POST 5 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824") << r.output;
}

TEST(ProxyHTTP, ForwardFailureIs502WithTheErrorText) {
  Proxy proxy;
  uint16_t closed = FreePort();
  auto url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  auto r = Curl({"-i", "-x", "http://" + proxy.Addr(), url});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 502 Bad Gateway")) << r.output;
  EXPECT_NE(r.output.find("Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: "),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(proxy.Log.WaitFor("userspace: HTTP GET " + url + ": Get ")) << proxy.Log.All();

  r = Curl({"-i", "-x", "http://" + proxy.Addr(), "ftp://127.0.0.1/x"});
  EXPECT_NE(r.output.find("unsupported protocol scheme \"ftp\""), std::string::npos) << r.output;
}

TEST(ProxyHTTP, ConnectTargets) {
  EchoServer echo;
  RecordingDial dial;
  dial.RedirectTo = echo.Port();
  Proxy proxy(dial.GetFn());
  // Without a port the tunnel goes to 443; bytes sent right behind the request are kept.
  auto c = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*c, "CONNECT intranet.example HTTP/1.1\r\nHost: intranet.example\r\n\r\nearly"));
  EXPECT_EQ(ReadN(*c, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(ReadN(*c, 5), "early");
  ASSERT_TRUE(Send(*c, "more"));
  EXPECT_EQ(ReadN(*c, 4), "more");
  {
    std::lock_guard lk(dial.Mu);
    ASSERT_EQ(dial.Calls.size(), 1u);
    EXPECT_EQ(dial.Calls[0], (std::pair<std::string, uint16_t>{"intranet.example", 443}));
  }
  c = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*c, "CONNECT [fd00::5]:8443 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadN(*c, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  {
    std::lock_guard lk(dial.Mu);
    EXPECT_EQ(dial.Calls.back(), (std::pair<std::string, uint16_t>{"fd00::5", 8443}));
  }
  // Bad ports get the bare 400 line and no dial.
  for (auto target : {"intranet.example:0", "intranet.example:70000", "intranet.example:http", "intranet.example:"}) {
    auto b = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*b, std::string("CONNECT ") + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadAll(*b), "HTTP/1.1 400 Bad Request\r\n\r\n") << target;
  }
  std::lock_guard lk(dial.Mu);
  EXPECT_EQ(dial.Calls.size(), 2u);
}

TEST(ProxyHTTP, ConnectDialFailureAndOriginClose) {
  Proxy proxy;
  uint16_t closed = FreePort();
  auto c = ConnectTo(proxy.Port);
  auto target = "127.0.0.1:" + std::to_string(closed);
  ASSERT_TRUE(Send(*c, "CONNECT " + target + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadAll(*c), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_TRUE(proxy.Log.WaitFor("userspace: CONNECT " + target + ": dial tcp " + target + ": connect: ")) << proxy.Log.All();

  // The origin ends the tunnel while the client is still sending: the client is closed too.
  ScriptedServer bye([](rt::FdStream& s) { (void)s.write(std::string_view("bye")); });
  auto t = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*t, "CONNECT 127.0.0.1:" + std::to_string(bye.Port()) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadN(*t, 39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; i++) {
      if (!Send(*t, std::string(1024, 'x'))) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string err;
  auto rest = ReadAll(*t, &err);
  EXPECT_EQ(rest, "bye");
  EXPECT_NE(err, "i/o timeout");
  stop = true;
  writer.join();
}

TEST(ProxyHTTP, BadInputIsRejectedAndOthersAreServed) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  Proxy proxy;
  // A client that connects and says nothing holds only its own connection.
  auto silent = ConnectTo(proxy.Port);
  auto half = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*half, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0"));  // and then nothing

  const std::string reject = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  struct Case {
    const char* What;
    std::string Input;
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
    auto s = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*s, c.Input));
    EXPECT_EQ(ReadAll(*s), reject) << c.What;
  }

  // A head beyond the limit is refused instead of collected: one huge header, then an
  // endless stream of small ones.
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  {
    auto s = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*s, "GET http://a/ HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n"));
    EXPECT_TRUE(ReadAll(*s).starts_with(too_large));
  }
  {
    auto s = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*s, "GET http://a/ HTTP/1.1\r\n"));
    std::string got;
    std::thread reader([&] { got = ReadAll(*s); });
    for (int i = 0; i < 200000; i++)
      if (!Send(*s, "X-More: " + std::to_string(i) + "\r\n")) break;
    reader.join();
    EXPECT_TRUE(got.starts_with(too_large)) << got.substr(0, 100);
  }

  // Still serving, while the silent clients wait.
  auto r = Curl({"-x", "http://" + proxy.Addr(), origin.GetUrl("/redirect/0")});
  EXPECT_EQ(r.output, "done");
}

TEST(ProxyHTTP, ClientVanishingMidTransfer) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  Proxy proxy;
  for (int round = 0; round < 3; round++) {
    // Forward request: read a little of a large body, then disappear.
    auto c = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*c, "GET " + origin.GetUrl("/gen/50000000") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(ReadHead(*c).starts_with("HTTP/1.1 200 OK"));
    ReadN(*c, 100000);
    c.reset();
    // Tunnel: same through CONNECT.
    auto t = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*t, "CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\nGET /gen/50000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ReadN(*t, 39 + 100000);
    t.reset();
    // Upload cut short.
    auto u = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*u, "POST " + origin.GetUrl("/echo") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + std::string(300000, 'u')));
    u.reset();
  }
  auto r = Curl({"-x", "http://" + proxy.Addr(), origin.GetUrl("/redirect/0")});
  EXPECT_EQ(r.output, "done");
}

TEST(ProxyHTTP, CloseEndsLiveConnectionsPromptly) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  EchoServer echo;
  // A dial that only ends with its context, like a tunnel that never answers.
  std::atomic<int> hanging{0};
  auto dial = [&](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
    if (host == "hang.example") {
      hanging++;
      ctx.wait();
      return rt::fail(ctx.err());
    }
    return KernelDial()(ctx, host, port);
  };
  Proxy proxy(dial);
  auto silent = ConnectTo(proxy.Port);
  auto bridged = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*bridged, "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\nx"));
  EXPECT_EQ(ReadN(*bridged, 40), "HTTP/1.1 200 Connection Established\r\n\r\nx");
  auto dialing = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*dialing, "CONNECT hang.example:80 HTTP/1.1\r\n\r\n"));
  auto stalled = ConnectTo(proxy.Port);  // the origin sends 10 of 1000 bytes, then waits
  ASSERT_TRUE(Send(*stalled, "GET " + origin.GetUrl("/stall") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(ReadHead(*stalled).starts_with("HTTP/1.1 200 OK"));
  for (int i = 0; i < 200 && hanging == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hanging, 1);

  auto t0 = std::chrono::steady_clock::now();
  proxy.Server->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 5s) << "close() waited for its connections";  // a hang detector, not a speed goal
  for (auto* s : {silent.get(), bridged.get(), dialing.get(), stalled.get()}) {
    std::string err;
    ReadAll(*s, &err);
    EXPECT_NE(err, "i/o timeout");
  }
  EXPECT_FALSE(rt::dial_tcp(rt::Context::background(), "127.0.0.1", proxy.Port, 2s));
}

}  // namespace
}  // namespace proxytest
