#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/udp.hpp"

using namespace std::chrono_literals;

namespace {

rt::CBytes Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string ReadText(rt::UdpSocket& s, size_t cap = 2048, rt::UdpAddress* from = nullptr) {
  std::string buf(cap, '\0');
  auto n = s.read(rt::Bytes(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), from);
  if (!n) return "<" + n.error().message() + ">";
  buf.resize(*n);
  return buf;
}

}  // namespace

TEST(Udp, AddressesResolveAndPrint) {
  // The printed address, or the error.
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"127.0.0.1:1701", "127.0.0.1:1701"},
      {"[::1]:443", "[::1]:443"},
      {":0", "0.0.0.0:0"},
      {"0.0.0.0:53", "0.0.0.0:53"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:x", "address 127.0.0.1:x: invalid port"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:", "address 127.0.0.1:: invalid port"},
  };
  for (auto& c : cases) {
    auto a = rt::UdpAddress::resolve(c.In);
    EXPECT_EQ(a ? a->text() : a.error().message(), c.Want) << c.In;
  }
  EXPECT_EQ(rt::UdpAddress::resolve("127.0.0.1:9").value(), rt::UdpAddress::resolve("127.0.0.1:9").value());
  EXPECT_FALSE(rt::UdpAddress::resolve("127.0.0.1:9").value() == rt::UdpAddress::resolve("127.0.0.1:10").value());
  EXPECT_TRUE(rt::UdpAddress().text().empty());
}

TEST(Udp, UnconnectedAndConnectedExchangeOverLoopback) {
  // An unconnected server answers whoever wrote to it; a connected client writes without an address.
  auto server = rt::UdpSocket::bind("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  auto srv_addr = (*server)->local_address();
  EXPECT_NE(srv_addr.port(), 0);
  EXPECT_EQ(srv_addr.text(), "127.0.0.1:" + std::to_string((*server)->local_port()));

  auto client = rt::UdpSocket::dial(srv_addr);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_EQ((*client)->write(Text("sync")).value(), 4u);
  rt::UdpAddress from;
  (*server)->set_read_deadline(rt::Clock::now() + 5s);
  EXPECT_EQ(ReadText(**server, 2048, &from), "sync");
  EXPECT_EQ(from, (*client)->local_address());
  ASSERT_TRUE((*server)->write_to(Text("RECV"), from));
  (*client)->set_read_deadline(rt::Clock::now() + 5s);
  EXPECT_EQ(ReadText(**client), "RECV");

  // Datagram boundaries hold, and a datagram longer than the buffer is cut to it.
  ASSERT_TRUE((*client)->write(Text("first")));
  ASSERT_TRUE((*client)->write(Text("0123456789")));
  EXPECT_EQ(ReadText(**server), "first");
  EXPECT_EQ(ReadText(**server, 4), "0123");
  ASSERT_TRUE((*client)->write(Text("next")));
  EXPECT_EQ(ReadText(**server), "next");

  // A connected socket takes datagrams from its peer only.
  auto stranger = rt::UdpSocket::bind("127.0.0.1:0").value();
  ASSERT_TRUE(stranger->write_to(Text("spoof"), (*client)->local_address()));
  ASSERT_TRUE((*server)->write_to(Text("real"), (*client)->local_address()));
  EXPECT_EQ(ReadText(**client), "real");

  // An unconnected socket has no peer to write to.
  EXPECT_FALSE((*server)->write(Text("nowhere")));
  EXPECT_FALSE((*server)->write_to(Text("nowhere"), rt::UdpAddress()));
  EXPECT_FALSE(rt::UdpSocket::bind("127.0.0.1:nope"));
  EXPECT_FALSE(rt::UdpSocket::bind(srv_addr.text()));  // the port is taken
}

TEST(Udp, DeadlinesAndCloseFromAnotherThread) {
  auto s = rt::UdpSocket::bind("127.0.0.1:0").value();
  // A deadline in the past fails at once; a short one fails after about its length.
  s->set_read_deadline(rt::Clock::now() - 1s);
  EXPECT_EQ(ReadText(*s), "<i/o timeout>");
  auto start = rt::Clock::now();
  s->set_read_deadline(start + 200ms);
  EXPECT_EQ(ReadText(*s), "<i/o timeout>");
  auto took = rt::Clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);
  s->set_read_deadline(std::nullopt);

  // A read without deadline is woken by close() from elsewhere.
  std::string got;
  std::thread reader([&] { got = ReadText(*s); });
  std::this_thread::sleep_for(100ms);
  start = rt::Clock::now();
  s->close();
  reader.join();
  EXPECT_EQ(got, "<use of closed network connection>");
  EXPECT_LT(rt::Clock::now() - start, 2s);
  // Later calls fail the same way, and close() again is harmless.
  EXPECT_EQ(ReadText(*s), "<use of closed network connection>");
  EXPECT_TRUE(rt::is(s->write_to(Text("x"), s->local_address()).error(), rt::ErrClosed));
  s->close();
  EXPECT_TRUE(s->closed());
}

TEST(Udp, BurstsGoAndComeInOrderWithTheirBoundaries) {
  auto server = rt::UdpSocket::bind("127.0.0.1:0").value();
  auto client = rt::UdpSocket::bind("127.0.0.1:0").value();
  // More than one system call's worth, of different lengths, so that order, boundaries and
  // the split into calls all show.
  std::vector<std::string> sent;
  for (int i = 0; i < 150; i++) sent.push_back(std::to_string(i) + std::string(static_cast<size_t>(i % 7), '.'));
  std::vector<rt::CBytes> views;
  for (auto& s : sent) views.push_back(Text(s));
  auto n = client->write_batch_to(views, server->local_address());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, sent.size());

  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(8));
  std::vector<rt::Bytes> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  std::vector<std::string> got;
  server->set_read_deadline(rt::Clock::now() + 5s);
  for (int calls = 0; got.size() < sent.size() && calls < 200; calls++) {
    auto r = server->read_batch(bufs, sizes);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_GE(*r, 1u);
    for (size_t i = 0; i < *r; i++) got.emplace_back(reinterpret_cast<const char*>(store[i].data()), sizes[i]);
  }
  // The longest is cut to its buffer, as a single read cuts it.
  std::vector<std::string> want;
  for (auto& s : sent) want.push_back(s.substr(0, 8));
  EXPECT_EQ(got, want);

  // Nothing queued: the first datagram is waited for, up to the deadline; close() wakes it.
  server->set_read_deadline(rt::Clock::now() + 100ms);
  auto none = server->read_batch(bufs, sizes);
  ASSERT_FALSE(none);
  EXPECT_TRUE(rt::is(none.error(), rt::ErrTimeout));
  server->set_read_deadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    server->close();
  });
  auto closed = server->read_batch(bufs, sizes);
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(rt::is(closed.error(), rt::ErrClosed));
  EXPECT_FALSE(client->write_batch_to(views, rt::UdpAddress()));
}
