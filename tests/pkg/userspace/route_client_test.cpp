// The routed proxy's client side of the fallback protocols, against scripted peers.
#include <sys/socket.h>

#include "proxy_fixtures.hpp"
#include "pkg/userspace/route.hpp"
#include "pkg/userspace/socks.hpp"

namespace proxytest {
namespace {

// A connected pair: the code under test gets one end, a scripted peer thread the other.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Ours = std::make_unique<rt::FdStream>(sv[0]);
    Peer = std::make_unique<rt::FdStream>(sv[1]);
    Ours->set_deadline(rt::Clock::now() + 20s);
    Peer->set_deadline(rt::Clock::now() + 20s);
  }
  std::unique_ptr<rt::FdStream> Ours, Peer;
};

std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += static_cast<char>(x);
  return s;
}

TEST(RouteClient, HttpConnectHandsOnBufferedBytes) {
  Pair p;
  std::string request;
  std::thread peer([&] {
    request = ReadHead(*p.Peer);
    Send(*p.Peer, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\nEARLY");
    std::this_thread::sleep_for(50ms);
    Send(*p.Peer, "LATER");
  });
  auto s = userspace::HttpConnect(std::move(p.Ours), "h.example:443");
  peer.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(request, "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n");
  EXPECT_EQ(ReadN(**s, 10), "EARLYLATER");
}

TEST(RouteClient, HttpConnectReplies) {
  struct Case {
    std::string Reply;
    const char* Error;  // nullptr: success
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", nullptr},
      {"HTTP/1.0 299 Fine\r\nA: b\r\n  \r\n", nullptr},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "proxy CONNECT h.example:443: status 403"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "proxy CONNECT h.example:443: status 100"},
      {"garbage\r\n\r\n", R"(malformed proxy response "garbage")"},
      {"\r\n", R"(malformed proxy response "")"},
      {"HTTP/1.1 abc OK\r\n\r\n", R"(malformed proxy status "abc")"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", "EOF"},
      {"HTTP/1.1 200 OK\r\nX: y", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    Pair p;
    std::thread peer([&] {
      ReadHead(*p.Peer);
      Send(*p.Peer, c.Reply);
      p.Peer->close();
    });
    auto s = userspace::HttpConnect(std::move(p.Ours), "h.example:443");
    peer.join();
    if (!c.Error) {
      EXPECT_TRUE(s) << c.Reply << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.Reply;
      EXPECT_EQ(s.error().message(), c.Error) << c.Reply;
    }
  }
  // A proxy that never ends its head is cut off instead of collected.
  Pair p;
  std::thread peer([&] {
    ReadHead(*p.Peer);
    Send(*p.Peer, "HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 100000; i++)
      if (!Send(*p.Peer, "X-Endless: header line\r\n")) break;
  });
  auto s = userspace::HttpConnect(std::move(p.Ours), "h.example:443");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "proxy response head too large");
  p.Peer->close();
  peer.join();
}

TEST(RouteClient, Socks5RequestForms) {
  struct Case {
    std::string Host;
    std::string Address;  // as it must appear in the request
  };
  const Case cases[] = {
      {"10.1.2.3", B({1, 10, 1, 2, 3})},
      {"::ffff:10.1.2.3", B({1, 10, 1, 2, 3})},
      {"fd00::1", B({4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"git.corp.example", B({3, 16}) + "git.corp.example"},
      {std::string(255, 'n'), B({3, 255}) + std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    Pair p;
    std::string hello, request;
    std::thread peer([&] {
      hello = ReadN(*p.Peer, 3);
      Send(*p.Peer, B({5, 0}));
      request = ReadN(*p.Peer, 3 + c.Address.size() + 2);
      // A bound address given as a name, to check the reply is read in full.
      Send(*p.Peer, B({5, 0, 0, 3, 4}) + "bind" + B({0x12, 0x34}) + "DATA");
    });
    auto r = userspace::Socks5Connect(*p.Ours, c.Host, 8443);
    peer.join();
    ASSERT_TRUE(r) << c.Host << ": " << r.error().message();
    EXPECT_EQ(hello, B({5, 1, 0}));
    EXPECT_EQ(request, B({5, 1, 0}) + c.Address + B({0x20, 0xfb})) << c.Host;
    EXPECT_EQ(ReadN(*p.Ours, 4), "DATA");
  }
  Pair p;
  std::thread peer([&] {
    ReadN(*p.Peer, 3);
    Send(*p.Peer, B({5, 0}));
  });
  auto r = userspace::Socks5Connect(*p.Ours, std::string(256, 'n'), 80);
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "socks5 host too long");
}

TEST(RouteClient, Socks5Refusals) {
  struct Case {
    std::string Method;  // the proxy's method choice
    std::string Reply;   // its CONNECT reply
    const char* Error;
  };
  const Case cases[] = {
      {B({5, 2}), "", "socks5 proxy rejected no-auth: [5 2]"},
      {B({5, 0xff}), "", "socks5 proxy rejected no-auth: [5 255]"},
      {B({4, 0}), "", "socks5 proxy rejected no-auth: [4 0]"},
      {B({5, 0}), B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5 CONNECT failed: code 2"},
      {B({5, 0}), B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5 CONNECT failed: code 5"},
      {B({5, 0}), B({5, 0, 0, 9, 0, 0}), "socks5 bad address type 9"},
      {B({5, 0}), B({5, 0, 0, 1, 0, 0}), "unexpected EOF"},
      {B({5}), "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Pair p;
    std::thread peer([&] {
      ReadN(*p.Peer, 3);
      Send(*p.Peer, c.Method);
      if (!c.Reply.empty()) {
        ReadN(*p.Peer, 3 + 5 + 2);
        Send(*p.Peer, c.Reply);
      }
      p.Peer->close();
    });
    auto r = userspace::Socks5Connect(*p.Ours, "10.1.2.3", 80);
    peer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.Error);
  }
}

}  // namespace
}  // namespace proxytest
