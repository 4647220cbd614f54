// SOCKS5 side of the local proxies, against curl and raw sockets.
#include "proxy_fixtures.hpp"

namespace proxytest {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

std::string portBytes(uint16_t p) { return bytes({p >> 8, p & 0xff}); }

TEST(ProxySocks, CurlDownloadsThroughSocks5) {
  Origin origin;
  ASSERT_NE(origin.port(), 0);
  auto data = randomBytes(3 * 1024 * 1024 + 17);
  auto url = origin.addFile("blob.bin", data);
  Proxy proxy;
  TempDir out;
  for (auto flag : {"--socks5", "--socks5-hostname"}) {
    auto r = curl({flag, proxy.addr(), url, "-o", out.file("got")});
    ASSERT_EQ(r.status, 0) << flag << ": " << r.output;
    EXPECT_TRUE(readFile(out.file("got")) == data) << flag;
  }
  // A name is resolved by the dial function, not by the client.
  auto r = curl({"--socks5-hostname", proxy.addr(), "http://localhost:" + std::to_string(origin.port()) + "/file/blob.bin",
                 "-o", out.file("named")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out.file("named")) == data);
}

TEST(ProxySocks, GreetingAndEchoOverRawSocket) {
  EchoServer echo;
  Proxy proxy;
  auto c = connectTo(proxy.port);
  // Method 2 (user/password) is offered too; no authentication is chosen anyway.
  ASSERT_TRUE(send(*c, bytes({5, 2, 0, 2})));
  EXPECT_EQ(readN(*c, 2), bytes({5, 0}));
  ASSERT_TRUE(send(*c, bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + portBytes(echo.port())));
  EXPECT_EQ(readN(*c, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(send(*c, "ping"));
  EXPECT_EQ(readN(*c, 4), "ping");

  // An IPv4 destination, greeting and request sent in one piece.
  auto d = connectTo(proxy.port);
  ASSERT_TRUE(send(*d, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(echo.port()) + "early"));
  EXPECT_EQ(readN(*d, 2), bytes({5, 0}));
  EXPECT_EQ(readN(*d, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(readN(*d, 5), "early");
}

TEST(ProxySocks, HandshakeErrorsCloseWithoutReply) {
  Proxy proxy;
  struct Case {
    std::string request;  // after the greeting 05 01 00
    std::string log;
  };
  const Case cases[] = {
      {bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: bad request version 4"},
      {bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: unsupported SOCKS command 2"},
      {bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: unsupported SOCKS command 3"},
      {bytes({5, 1, 0, 9, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: bad address type 9"},
      {bytes({5, 1, 0, 3, 20}) + "short", "userspace: socks handshake: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto s = connectTo(proxy.port);
    ASSERT_TRUE(send(*s, bytes({5, 1, 0}) + c.request));
    EXPECT_EQ(readN(*s, 2), bytes({5, 0}));
    if (c.log.ends_with("EOF")) dynamic_cast<rt::FdStream&>(*s).close_write();
    std::string err;
    EXPECT_EQ(readAll(*s, &err), "") << c.log;  // no SOCKS error reply, just the close
    EXPECT_EQ(err, "EOF") << c.log;
    EXPECT_TRUE(proxy.log.WaitFor(c.log)) << proxy.log.all();
  }
}

TEST(ProxySocks, DialFailureRepliesCode5) {
  // Like the engine's dial: only IPv4 destinations can be reached.
  auto dial = [](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
    if (host.find(':') != std::string::npos) return rt::fail(rt::errorf("no IPv4 address for {}", rt::quote(host)));
    return kernelDial()(ctx, host, port);
  };
  Proxy proxy(dial);
  const uint8_t refused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string want(reinterpret_cast<const char*>(refused), 10);

  auto v6 = connectTo(proxy.port);
  ASSERT_TRUE(send(*v6, bytes({5, 1, 0, 5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187})));
  EXPECT_EQ(readN(*v6, 2), bytes({5, 0}));
  EXPECT_EQ(readAll(*v6), want);
  EXPECT_TRUE(proxy.log.WaitFor(R"(userspace: dial fd00::1:443: no IPv4 address for "fd00::1")")) << proxy.log.all();

  uint16_t closed = freePort();
  auto v4 = connectTo(proxy.port);
  ASSERT_TRUE(send(*v4, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(closed)));
  EXPECT_EQ(readN(*v4, 2), bytes({5, 0}));
  EXPECT_EQ(readAll(*v4), want);
  EXPECT_TRUE(proxy.log.WaitFor("userspace: dial 127.0.0.1:" + std::to_string(closed) + ": dial tcp 127.0.0.1:" +
                                std::to_string(closed) + ": connect: "))
      << proxy.log.all();
}

TEST(ProxySocks, RemoteClosingEndsTheClientConnection) {
  // The remote says goodbye and hangs up while the client keeps sending.
  ScriptedServer bye([](rt::FdStream& s) { (void)s.write(std::string_view("bye")); });
  Proxy proxy;
  auto c = connectTo(proxy.port);
  ASSERT_TRUE(send(*c, bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + portBytes(bye.port())));
  EXPECT_EQ(readN(*c, 12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; i++) {
      if (!send(*c, std::string(1024, 'x'))) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string err;
  EXPECT_EQ(readAll(*c, &err), "bye");
  EXPECT_NE(err, "i/o timeout");
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace proxytest
