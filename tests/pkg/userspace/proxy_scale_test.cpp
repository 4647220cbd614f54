// Thousands of live connections at once through one proxy server.
#include "proxy_fixtures.hpp"

namespace proxytest {
namespace {

TEST(ProxyScale, TwoThousandConcurrentConnections) {
  constexpr int k_conns = 2000;
  EchoServer echo;
  Proxy proxy;
  const std::string port = {static_cast<char>(echo.Port() >> 8), static_cast<char>(echo.Port() & 0xff)};
  const std::string socks = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + port;
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\n";

  // Half SOCKS5, half CONNECT; every one stays open while the others are set up.
  std::vector<std::unique_ptr<rt::FdStream>> conns;
  for (int i = 0; i < k_conns; i++) {
    auto c = ConnectTo(proxy.Port);
    ASSERT_TRUE(c) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(Send(*c, socks));
      ASSERT_EQ(ReadN(*c, 12), std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12)) << i;
    } else {
      ASSERT_TRUE(Send(*c, connect));
      ASSERT_EQ(ReadN(*c, 39), "HTTP/1.1 200 Connection Established\r\n\r\n") << i;
    }
    conns.push_back(std::move(c));
  }
  // Each one still carries its own bytes. (Setting up thousands of connections can take
  // long on a loaded machine; the per-connection deadline only guards against a hang.)
  for (auto& c : conns) c->set_deadline(rt::Clock::now() + 120s);
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < k_conns; i++) ASSERT_TRUE(Send(*conns[static_cast<size_t>(i)], fmt::format("{:06}", i))) << i;
    for (int i = 0; i < k_conns; i++) ASSERT_EQ(ReadN(*conns[static_cast<size_t>(i)], 6), fmt::format("{:06}", i)) << i;
  }
  // Clients leaving one by one end their tasks; the rest are ended by close().
  for (int i = 0; i < k_conns / 2; i++) conns[static_cast<size_t>(i)].reset();
  proxy.Server->Close();
  for (int i = k_conns / 2; i < k_conns; i++) {
    std::string err;
    ReadAll(*conns[static_cast<size_t>(i)], &err);
    ASSERT_NE(err, "i/o timeout") << i;
  }
}

}  // namespace
}  // namespace proxytest
