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
    ours = std::make_unique<rt::FdStream>(sv[0]);
    peer = std::make_unique<rt::FdStream>(sv[1]);
    ours->set_deadline(rt::Clock::now() + 20s);
    peer->set_deadline(rt::Clock::now() + 20s);
  }
  std::unique_ptr<rt::FdStream> ours, peer;
};

std::string b(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s += static_cast<char>(x);
  return s;
}

TEST(RouteClient, HttpConnectHandsOnBufferedBytes) {
  Pair p;
  std::string request;
  std::thread peer([&] {
    request = readHead(*p.peer);
    send(*p.peer, "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\nEARLY");
    std::this_thread::sleep_for(50ms);
    send(*p.peer, "LATER");
  });
  auto s = userspace::httpConnect(std::move(p.ours), "h.example:443");
  peer.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(request, "CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n");
  EXPECT_EQ(readN(**s, 10), "EARLYLATER");
}

TEST(RouteClient, HttpConnectReplies) {
  struct Case {
    std::string reply;
    const char* error;  // nullptr: success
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
      readHead(*p.peer);
      send(*p.peer, c.reply);
      p.peer->close();
    });
    auto s = userspace::httpConnect(std::move(p.ours), "h.example:443");
    peer.join();
    if (!c.error) {
      EXPECT_TRUE(s) << c.reply << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.reply;
      EXPECT_EQ(s.error().message(), c.error) << c.reply;
    }
  }
  // A proxy that never ends its head is cut off instead of collected.
  Pair p;
  std::thread peer([&] {
    readHead(*p.peer);
    send(*p.peer, "HTTP/1.1 200 OK\r\n");
    for (int i = 0; i < 100000; i++)
      if (!send(*p.peer, "X-Endless: header line\r\n")) break;
  });
  auto s = userspace::httpConnect(std::move(p.ours), "h.example:443");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "proxy response head too large");
  p.peer->close();
  peer.join();
}

TEST(RouteClient, Socks5RequestForms) {
  struct Case {
    std::string host;
    std::string address;  // as it must appear in the request
  };
  const Case cases[] = {
      {"10.1.2.3", b({1, 10, 1, 2, 3})},
      {"::ffff:10.1.2.3", b({1, 10, 1, 2, 3})},
      {"fd00::1", b({4, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"git.corp.example", b({3, 16}) + "git.corp.example"},
      {std::string(255, 'n'), b({3, 255}) + std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    Pair p;
    std::string hello, request;
    std::thread peer([&] {
      hello = readN(*p.peer, 3);
      send(*p.peer, b({5, 0}));
      request = readN(*p.peer, 3 + c.address.size() + 2);
      // A bound address given as a name, to check the reply is read in full.
      send(*p.peer, b({5, 0, 0, 3, 4}) + "bind" + b({0x12, 0x34}) + "DATA");
    });
    auto r = userspace::socks5Connect(*p.ours, c.host, 8443);
    peer.join();
    ASSERT_TRUE(r) << c.host << ": " << r.error().message();
    EXPECT_EQ(hello, b({5, 1, 0}));
    EXPECT_EQ(request, b({5, 1, 0}) + c.address + b({0x20, 0xfb})) << c.host;
    EXPECT_EQ(readN(*p.ours, 4), "DATA");
  }
  Pair p;
  std::thread peer([&] {
    readN(*p.peer, 3);
    send(*p.peer, b({5, 0}));
  });
  auto r = userspace::socks5Connect(*p.ours, std::string(256, 'n'), 80);
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "socks5 host too long");
}

TEST(RouteClient, Socks5Refusals) {
  struct Case {
    std::string method;  // the proxy's method choice
    std::string reply;   // its CONNECT reply
    const char* error;
  };
  const Case cases[] = {
      {b({5, 2}), "", "socks5 proxy rejected no-auth: [5 2]"},
      {b({5, 0xff}), "", "socks5 proxy rejected no-auth: [5 255]"},
      {b({4, 0}), "", "socks5 proxy rejected no-auth: [4 0]"},
      {b({5, 0}), b({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5 CONNECT failed: code 2"},
      {b({5, 0}), b({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "socks5 CONNECT failed: code 5"},
      {b({5, 0}), b({5, 0, 0, 9, 0, 0}), "socks5 bad address type 9"},
      {b({5, 0}), b({5, 0, 0, 1, 0, 0}), "unexpected EOF"},
      {b({5}), "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Pair p;
    std::thread peer([&] {
      readN(*p.peer, 3);
      send(*p.peer, c.method);
      if (!c.reply.empty()) {
        readN(*p.peer, 3 + 5 + 2);
        send(*p.peer, c.reply);
      }
      p.peer->close();
    });
    auto r = userspace::socks5Connect(*p.ours, "10.1.2.3", 80);
    peer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace proxytest
