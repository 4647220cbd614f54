// SOCKS5 side of the local proxies, against curl and raw sockets.
#include "proxy_fixtures.hpp"

namespace proxytest {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

std::string PortBytes(uint16_t p) { return Bytes({p >> 8, p & 0xff}); }

TEST(ProxySocks, CurlDownloadsThroughSocks5) {
  Origin origin;
  ASSERT_NE(origin.Port(), 0);
  auto data = RandomBytes(3 * 1024 * 1024 + 17);
  auto url = origin.AddFile("blob.bin", data);
  Proxy proxy;
  TempDir out;
  for (auto flag : {"--socks5", "--socks5-hostname"}) {
    auto r = Curl({flag, proxy.Addr(), url, "-o", out.File("got")});
    ASSERT_EQ(r.status, 0) << flag << ": " << r.output;
    EXPECT_TRUE(ReadFile(out.File("got")) == data) << flag;
  }
  // A name is resolved by the dial function, not by the client.
  auto r = Curl({"--socks5-hostname", proxy.Addr(), "http://localhost:" + std::to_string(origin.Port()) + "/file/blob.bin",
                 "-o", out.File("named")});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadFile(out.File("named")) == data);
}

TEST(ProxySocks, GreetingAndEchoOverRawSocket) {
  EchoServer echo;
  Proxy proxy;
  auto c = ConnectTo(proxy.Port);
  // Method 2 (user/password) is offered too; no authentication is chosen anyway.
  ASSERT_TRUE(Send(*c, Bytes({5, 2, 0, 2})));
  EXPECT_EQ(ReadN(*c, 2), Bytes({5, 0}));
  ASSERT_TRUE(Send(*c, Bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + PortBytes(echo.Port())));
  EXPECT_EQ(ReadN(*c, 10), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(Send(*c, "ping"));
  EXPECT_EQ(ReadN(*c, 4), "ping");

  // An IPv4 destination, greeting and request sent in one piece.
  auto d = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*d, Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port()) + "early"));
  EXPECT_EQ(ReadN(*d, 2), Bytes({5, 0}));
  EXPECT_EQ(ReadN(*d, 10), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadN(*d, 5), "early");
}

TEST(ProxySocks, HandshakeErrorsCloseWithoutReply) {
  Proxy proxy;
  struct Case {
    std::string Request;  // after the greeting 05 01 00
    std::string Log;
  };
  const Case cases[] = {
      {Bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: bad request version 4"},
      {Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: unsupported SOCKS command 2"},
      {Bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: unsupported SOCKS command 3"},
      {Bytes({5, 1, 0, 9, 127, 0, 0, 1, 0, 80}), "userspace: socks handshake: bad address type 9"},
      {Bytes({5, 1, 0, 3, 20}) + "short", "userspace: socks handshake: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto s = ConnectTo(proxy.Port);
    ASSERT_TRUE(Send(*s, Bytes({5, 1, 0}) + c.Request));
    EXPECT_EQ(ReadN(*s, 2), Bytes({5, 0}));
    if (c.Log.ends_with("EOF")) dynamic_cast<rt::FdStream&>(*s).close_write();
    std::string err;
    EXPECT_EQ(ReadAll(*s, &err), "") << c.Log;  // no SOCKS error reply, just the close
    EXPECT_EQ(err, "EOF") << c.Log;
    EXPECT_TRUE(proxy.Log.WaitFor(c.Log)) << proxy.Log.All();
  }
}

TEST(ProxySocks, DialFailureRepliesCode5) {
  // Like the engine's dial: only IPv4 destinations can be reached.
  auto dial = [](const rt::Context& ctx, const std::string& host, uint16_t port) -> rt::Result<rt::StreamPtr> {
    if (host.find(':') != std::string::npos) return rt::fail(rt::errorf("no IPv4 address for {}", rt::quote(host)));
    return KernelDial()(ctx, host, port);
  };
  Proxy proxy(dial);
  const uint8_t refused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string want(reinterpret_cast<const char*>(refused), 10);

  auto v6 = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*v6, Bytes({5, 1, 0, 5, 1, 0, 4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187})));
  EXPECT_EQ(ReadN(*v6, 2), Bytes({5, 0}));
  EXPECT_EQ(ReadAll(*v6), want);
  EXPECT_TRUE(proxy.Log.WaitFor(R"(userspace: dial fd00::1:443: no IPv4 address for "fd00::1")")) << proxy.Log.All();

  uint16_t closed = FreePort();
  auto v4 = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*v4, Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(closed)));
  EXPECT_EQ(ReadN(*v4, 2), Bytes({5, 0}));
  EXPECT_EQ(ReadAll(*v4), want);
  EXPECT_TRUE(proxy.Log.WaitFor("userspace: dial 127.0.0.1:" + std::to_string(closed) + ": dial tcp 127.0.0.1:" +
                                std::to_string(closed) + ": connect: "))
      << proxy.Log.All();
}

TEST(ProxySocks, RemoteClosingEndsTheClientConnection) {
  // The remote says goodbye and hangs up while the client keeps sending.
  ScriptedServer bye([](rt::FdStream& s) { (void)s.write(std::string_view("bye")); });
  Proxy proxy;
  auto c = ConnectTo(proxy.Port);
  ASSERT_TRUE(Send(*c, Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(bye.Port())));
  EXPECT_EQ(ReadN(*c, 12), Bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000 && !stop; i++) {
      if (!Send(*c, std::string(1024, 'x'))) return;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string err;
  EXPECT_EQ(ReadAll(*c, &err), "bye");
  EXPECT_NE(err, "i/o timeout");
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace proxytest
