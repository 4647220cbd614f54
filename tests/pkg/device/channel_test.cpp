#include "pkg/device/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using device::Channel;
using device::Packet;

namespace {

Packet numbered(uint32_t n, size_t len = 8) {
  Packet p(len, 0);
  for (int i = 0; i < 4; i++) p[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

uint32_t number(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

TEST(Channel, ShortReadTruncatesAndConsumesThePacket) {
  Channel ch;
  Packet big(1500, 0xAB);
  ASSERT_EQ(*ch.Write(big), 1500u);
  ASSERT_EQ(*ch.Write(Packet{}), 0u);  // an empty packet is still a packet
  uint8_t buf[100];
  EXPECT_EQ(*ch.ReadPacket(buf), 100u);
  EXPECT_EQ(buf[99], 0xAB);
  auto second = ch.ReadPacket(buf);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 0u);
}

TEST(Channel, WriterCopiesSoCallerMayReuseItsBuffer) {
  Channel ch;
  Packet p = {1, 2, 3};
  ASSERT_TRUE(ch.WritePacket(p));
  p[0] = 9;
  uint8_t buf[3];
  ASSERT_EQ(*ch.Read(buf), 3u);
  EXPECT_EQ(buf[0], 1);
}

TEST(Channel, CloseReleasesBlockedWritersAndReadersAndIsIdempotent) {
  Channel ch(2, 2);
  ASSERT_TRUE(ch.WritePacket(numbered(1)));
  ASSERT_TRUE(ch.WritePacket(numbered(2)));
  std::atomic<int> released{0};
  std::thread writer([&] {
    auto r = ch.WritePacket(numbered(3));  // queue full: blocks until Close
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(rt::is(r.error(), rt::ErrEOF));
    released++;
  });
  std::thread reader([&] {
    uint8_t buf[16];
    auto r = ch.ReadPacket(buf);  // inbound empty: blocks until Close
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(rt::is(r.error(), rt::ErrEOF));
    released++;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(released.load(), 0);
  ch.Close();
  ch.Close();
  writer.join();
  reader.join();
  EXPECT_EQ(released.load(), 2);
  uint8_t buf[16];
  EXPECT_FALSE(ch.Write(buf).has_value());
  EXPECT_FALSE(ch.ReadPacket(buf).has_value());
}

TEST(Channel, ConcurrentWritersAndReadersLoseAndDuplicateNothing) {
  Channel ch;
  constexpr int writers = 4, per_writer = 20000, readers = 3;
  std::mutex mu;
  std::multiset<uint32_t> seen;
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; w++)
    ts.emplace_back([&, w] {
      for (int i = 0; i < per_writer; i++) ASSERT_TRUE(ch.Write(numbered(static_cast<uint32_t>(w * per_writer + i))));
    });
  std::atomic<int> total{0};
  std::vector<std::thread> rs;
  for (int r = 0; r < readers; r++)
    rs.emplace_back([&] {
      uint8_t buf[64];
      std::vector<uint32_t> mine;
      while (total.fetch_add(1) < writers * per_writer) {
        auto n = ch.ReadPacket(buf);
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(*n, 8u);
        mine.push_back(number(buf));
      }
      std::lock_guard lk(mu);
      seen.insert(mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  for (auto& t : rs) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(writers * per_writer));
  uint32_t expect = 0;
  for (auto v : seen) ASSERT_EQ(v, expect++);  // each number exactly once
}

TEST(Channel, TryWritePacketOwnedNeverWaits) {
  Channel ch(2, 2);
  Packet a = numbered(1), b = numbered(2), c = numbered(3);
  ASSERT_EQ(ch.TryWritePacketOwned(a), true);
  ASSERT_EQ(ch.TryWritePacketOwned(b), true);
  auto full = ch.TryWritePacketOwned(c);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(*full);
  EXPECT_EQ(c, numbered(3)) << "a refused packet stays with the caller";
  EXPECT_EQ(ch.ReadOwned().value(), numbered(1));
  EXPECT_EQ(ch.TryWritePacketOwned(c), true);
  EXPECT_EQ(ch.ReadOwned().value(), numbered(2));
  EXPECT_EQ(ch.ReadOwned().value(), numbered(3));
  ch.Close();
  Packet d = numbered(4);
  EXPECT_FALSE(ch.TryWritePacketOwned(d).has_value());
}

TEST(Channel, InboundHandlerTakesQueuedThenLivePacketsInOrder) {
  Channel ch;
  ASSERT_TRUE(ch.Write(numbered(0)));
  ASSERT_TRUE(ch.WriteOwned(numbered(1)));
  std::vector<uint32_t> got;  // calls are serialized, so no lock is needed
  ch.SetInboundHandler([&](std::span<const uint8_t> p) { got.push_back(number(p.data())); });
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1}));  // the queue was handed over first

  constexpr uint32_t kPerWriter = 500;
  std::thread a([&] {
    for (uint32_t i = 0; i < kPerWriter; i++) ASSERT_TRUE(ch.Write(numbered(2 + i)));
  });
  std::thread b([&] {
    for (uint32_t i = 0; i < kPerWriter; i++) ASSERT_TRUE(ch.WriteOwned(numbered(100000 + i)));
  });
  a.join();
  b.join();
  ch.SetInboundHandler(nullptr);
  ASSERT_EQ(got.size(), 2 + 2 * kPerWriter);
  // Each writer's packets arrive in the order it wrote them; nothing is lost or doubled.
  uint32_t nextA = 2, nextB = 100000;
  for (size_t i = 2; i < got.size(); i++) {
    if (got[i] >= 100000)
      EXPECT_EQ(got[i], nextB++);
    else
      EXPECT_EQ(got[i], nextA++);
  }

  // Without a handler packets queue again for the engine's reader.
  ASSERT_TRUE(ch.Write(numbered(7)));
  auto p = ch.ReadPacketOwned();
  ASSERT_TRUE(p);
  EXPECT_EQ(number(p->data()), 7u);
  EXPECT_EQ(got.size(), 2 + 2 * kPerWriter);

  ch.SetInboundHandler([&](std::span<const uint8_t>) { got.push_back(0); });
  ch.Close();
  EXPECT_FALSE(ch.Write(numbered(8)));  // closed: refused, never handed over
  EXPECT_EQ(got.size(), 2 + 2 * kPerWriter);
}

TEST(Channel, OutboundHandlerTakesQueuedThenLivePacketsInOrderAndNeverBlocksTheEngine) {
  Channel ch(2, 2);  // a queue of two: writers would wait at the third packet without a handler
  ASSERT_TRUE(ch.WritePacket(numbered(0)));
  ASSERT_TRUE(ch.WritePacketOwned(numbered(1)));
  std::vector<uint32_t> got;  // calls are serialized, so no lock is needed
  ch.SetOutboundHandler([&](Packet p) { got.push_back(number(p.data())); });
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1}));  // the queue was handed over first

  // Three writers, one per engine-side form; none of them waits although nobody reads.
  constexpr uint32_t kPerWriter = 500;
  std::thread a([&] {
    for (uint32_t i = 0; i < kPerWriter; i++) ASSERT_TRUE(ch.WritePacket(numbered(10 + i)));
  });
  std::thread b([&] {
    for (uint32_t i = 0; i < kPerWriter; i++) ASSERT_TRUE(ch.WritePacketOwned(numbered(100000 + i)));
  });
  std::thread c([&] {
    for (uint32_t i = 0; i < kPerWriter; i++) {
      Packet p = numbered(200000 + i);
      auto r = ch.TryWritePacketOwned(p);
      ASSERT_TRUE(r && *r);
    }
  });
  a.join();
  b.join();
  c.join();
  ch.SetOutboundHandler(nullptr);
  ASSERT_EQ(got.size(), 2 + 3 * kPerWriter);
  uint32_t next[3] = {10, 100000, 200000};
  for (size_t i = 2; i < got.size(); i++) {
    int w = got[i] >= 200000 ? 2 : got[i] >= 100000 ? 1 : 0;
    EXPECT_EQ(got[i], next[w]++);
  }

  // Without a handler packets queue again for the tunnel's reader.
  ASSERT_TRUE(ch.WritePacket(numbered(7)));
  auto p = ch.ReadOwned();
  ASSERT_TRUE(p);
  EXPECT_EQ(number(p->data()), 7u);
  EXPECT_EQ(got.size(), 2 + 3 * kPerWriter);

  ch.SetOutboundHandler([&](Packet) { got.push_back(0); });
  ch.Close();
  Packet late = numbered(8);
  EXPECT_FALSE(ch.WritePacket(numbered(8)));  // closed: refused, never handed over
  EXPECT_FALSE(ch.TryWritePacketOwned(late).has_value());
  EXPECT_EQ(got.size(), 2 + 3 * kPerWriter);
}
