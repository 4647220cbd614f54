#include "pkg/device/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/rt/context.hpp"

using device::Channel;
using device::Packet;

namespace {

Packet Numbered(uint32_t n, size_t len = 8) {
  Packet p(len, 0);
  for (int i = 0; i < 4; i++) p[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

uint32_t Number(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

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
  ASSERT_TRUE(ch.WritePacket(Numbered(1)));
  ASSERT_TRUE(ch.WritePacket(Numbered(2)));
  std::atomic<int> released{0};
  std::thread writer([&] {
    auto r = ch.WritePacket(Numbered(3));  // queue full: blocks until Close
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
      for (int i = 0; i < per_writer; i++) ASSERT_TRUE(ch.Write(Numbered(static_cast<uint32_t>(w * per_writer + i))));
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
        mine.push_back(Number(buf));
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

// Each side as a packet device: batches in order, at most `max` per read, taken by move.
TEST(ChannelSide, BatchesKeepOrderAndCapacity) {
  Channel ch(4, 4);
  auto& tunnel = ch.TunnelSide();
  auto& engine = ch.EngineSide();
  std::vector<Packet> out = {Numbered(1), Numbered(2), Numbered(3)};
  ASSERT_EQ(engine.WritePackets(out).value_or(0), 3u);
  EXPECT_TRUE(out[0].empty()) << "queued packets are moved, not copied";

  // Never waits: takes what fits (one more) and leaves the rest with the caller.
  std::vector<Packet> more = {Numbered(4), Numbered(5)};
  ASSERT_EQ(engine.TryWritePackets(more).value_or(99), 1u);
  EXPECT_EQ(more[1], Numbered(5));
  ASSERT_EQ(engine.TryWritePackets(std::span(more).subspan(1)).value_or(99), 0u);

  std::vector<Packet> got;
  ASSERT_EQ(tunnel.ReadPackets(rt::Context::background(), got, 3).value_or(0), 3u);
  ASSERT_EQ(tunnel.ReadPackets(rt::Context::background(), got, 64).value_or(0), 1u);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(Number(got[i].data()), i + 1);

  // The other direction is its own queue; the one-packet forms see the same packets.
  std::vector<Packet> in = {Numbered(7)};
  ASSERT_TRUE(tunnel.WritePackets(in));
  uint8_t buf[8];
  ASSERT_EQ(ch.ReadPacket(buf).value_or(0), 8u);
  EXPECT_EQ(Number(buf), 7u);

  // Closing a side closes the channel.
  EXPECT_FALSE(engine.Close());
  EXPECT_TRUE(ch.Closed());
  std::vector<Packet> late = {Numbered(8)};
  EXPECT_TRUE(rt::is(engine.TryWritePackets(late).error(), rt::ErrEOF));
  EXPECT_TRUE(rt::is(tunnel.WritePackets(late).error(), rt::ErrEOF));
  EXPECT_TRUE(rt::is(tunnel.ReadPackets(rt::Context::background(), got, 1).error(), rt::ErrEOF));
}

TEST(ChannelSide, AWriterWaitsForRoomAndAReaderForPackets) {
  Channel ch(2, 2);
  auto& engine = ch.EngineSide();
  // A batch larger than the queue goes in as the reader makes room; nothing is dropped.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::vector<Packet> burst;
    for (uint32_t i = 0; i < 5; i++) burst.push_back(Numbered(i));
    EXPECT_EQ(engine.WritePackets(burst).value_or(0), 5u);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());
  std::vector<Packet> got;
  while (got.size() < 5) ASSERT_TRUE(ch.TunnelSide().ReadPackets(rt::Context::background(), got, 64));
  writer.join();
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(Number(got[i].data()), i);

  // A reader that waits is woken by a write from another thread.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ch.WritePacket(Numbered(9)));
  });
  got.clear();
  ASSERT_EQ(ch.TunnelSide().ReadPackets(rt::Context::background(), got, 64).value_or(0), 1u);
  EXPECT_EQ(Number(got[0].data()), 9u);
  late.join();
}

TEST(ChannelSide, EndingTheContextWakesAWaitingReaderAndTakesNothing) {
  Channel ch;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  rt::Error err;
  std::vector<Packet> got;
  std::thread reader([&, ctx = ctx] {
    auto r = ch.EngineSide().ReadPackets(ctx, got, 64);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  reader.join();
  EXPECT_TRUE(rt::is(err, rt::ErrCanceled)) << err.message();
  EXPECT_TRUE(got.empty());
  // A reader with another context is woken by its own context too, though the first
  // context keeps the channel's registration.
  auto [other, cancel_other] = rt::Context::background().with_cancel();
  err = {};
  std::thread second([&, other = other] {
    auto r = ch.EngineSide().ReadPackets(other, got, 64);
    if (!r) err = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel_other();
  second.join();
  EXPECT_TRUE(rt::is(err, rt::ErrCanceled)) << err.message();
  // The channel is still open and the next reader gets the next packet.
  ASSERT_TRUE(ch.Write(Numbered(3)));
  ASSERT_EQ(ch.EngineSide().ReadPackets(rt::Context::background(), got, 64).value_or(0), 1u);
  EXPECT_EQ(Number(got[0].data()), 3u);
}

TEST(ChannelSide, ConcurrentBatchWritersLoseAndDuplicateNothing) {
  Channel ch(16, 16);
  constexpr uint32_t writers = 3, per_writer = 20000;
  std::vector<std::thread> ts;
  for (uint32_t w = 0; w < writers; w++)
    ts.emplace_back([&, w] {
      std::vector<Packet> batch;
      for (uint32_t i = 0; i < per_writer; i++) {
        batch.push_back(Numbered(w * per_writer + i));
        // Batches of 1 to 7 packets, some written without waiting until the queue is full.
        if (batch.size() == 1 + i % 7) {
          size_t at = 0;
          if (i % 2) at = ch.EngineSide().TryWritePackets(batch).value();
          ASSERT_EQ(ch.EngineSide().WritePackets(std::span(batch).subspan(at)).value_or(0), batch.size() - at);
          batch.clear();
        }
      }
      ASSERT_TRUE(ch.EngineSide().WritePackets(batch));
    });
  // One reader, as each side has: every writer's packets arrive in its order.
  std::vector<uint32_t> next(writers);
  for (uint32_t w = 0; w < writers; w++) next[w] = w * per_writer;
  std::vector<Packet> got;
  size_t total = 0;
  while (total < writers * per_writer) {
    got.clear();
    auto n = ch.TunnelSide().ReadPackets(rt::Context::background(), got, 64);
    ASSERT_TRUE(n);
    for (auto& p : got) {
      uint32_t v = Number(p.data());
      ASSERT_EQ(v, next[v / per_writer]++);
    }
    total += *n;
  }
  for (auto& t : ts) t.join();
}

// The room hook of a producer that holds back: asked for only while the queue is more than
// half full, run once per ask on the reader's side, and only after the reader has drained
// the queue to half (so the producer resumes with a burst, not one packet at a time).
TEST(ChannelSide, RoomHookRunsOnceWhenTheQueueHasDrainedToHalf) {
  Channel ch(8, 8);
  auto& engine = ch.EngineSide();
  std::atomic<int> fired{0};
  engine.SetOnRoom([&] { fired++; });
  EXPECT_FALSE(engine.HoldsBack());
  ch.SetHoldsBack(true);
  EXPECT_TRUE(ch.TunnelSide().HoldsBack());

  std::vector<Packet> pkts;
  for (uint32_t i = 0; i < 8; i++) pkts.push_back(Numbered(i));
  ASSERT_EQ(engine.TryWritePackets(std::span(pkts).subspan(0, 4)).value_or(0), 4u);
  EXPECT_EQ(engine.WriteRoom(), 4u);
  EXPECT_FALSE(engine.NotifyWhenRoom()) << "half full is room enough";
  ASSERT_EQ(engine.TryWritePackets(std::span(pkts).subspan(4)).value_or(0), 4u);
  EXPECT_EQ(engine.WriteRoom(), 0u);
  ASSERT_TRUE(engine.NotifyWhenRoom());

  std::vector<Packet> got;
  auto& tunnel = ch.TunnelSide();
  ASSERT_EQ(tunnel.ReadPackets(rt::Context::background(), got, 3).value_or(0), 3u);
  EXPECT_EQ(fired, 0) << "five still queued: more than half";
  ASSERT_EQ(tunnel.ReadPackets(rt::Context::background(), got, 1).value_or(0), 1u);
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(tunnel.ReadPackets(rt::Context::background(), got, 4).value_or(0), 4u);
  EXPECT_EQ(fired, 1) << "once per ask";

  ch.Close();
  EXPECT_EQ(engine.WriteRoom(), 0u);
  EXPECT_FALSE(engine.NotifyWhenRoom());
}

// A reader on an event loop never waits in the channel: it drains, and the readable hook
// tells it when packets come after it found the queue empty (once per such drain, not per
// packet or per write).
TEST(ChannelSide, ReadableHookRunsOnceForEachDrainThatEmptiedTheQueue) {
  Channel ch(8, 8);
  auto& engine = ch.EngineSide();
  std::atomic<int> fired{0};
  engine.SetOnReadable([&] { fired++; });
  std::vector<Packet> got;
  ASSERT_TRUE(ch.Write(Numbered(1)));
  ASSERT_TRUE(ch.Write(Numbered(2)));
  EXPECT_EQ(fired, 0) << "nobody drained yet";
  ASSERT_EQ(engine.TryReadPackets(got, 1).value_or(0), 1u);
  ASSERT_TRUE(ch.Write(Numbered(3)));
  EXPECT_EQ(fired, 0) << "the reader left packets behind, so it comes back by itself";
  ASSERT_EQ(engine.TryReadPackets(got, 64).value_or(0), 2u);
  ASSERT_EQ(engine.TryReadPackets(got, 64).value_or(9), 0u);
  ASSERT_TRUE(ch.Write(Numbered(4)));
  ASSERT_TRUE(ch.Write(Numbered(5)));
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(engine.TryReadPackets(got, 64).value_or(0), 2u);
  for (uint32_t i = 0; i < got.size(); i++) EXPECT_EQ(Number(got[i].data()), i + 1);
  engine.SetOnReadable(nullptr);
  ASSERT_TRUE(ch.Write(Numbered(6)));
  EXPECT_EQ(fired, 1) << "a removed hook is not called";
  ch.Close();
  EXPECT_TRUE(rt::is(engine.TryReadPackets(got, 64).error(), rt::ErrEOF));
}

TEST(ChannelSide, AReaderDrivenByTheReadableHookMissesNoBurst) {
  Channel ch(16, 16);
  auto& engine = ch.EngineSide();
  // A stand-in for an event loop: the hook posts a drain, the loop runs posted drains.
  std::mutex mu;
  std::condition_variable cv;
  int posted = 1;  // the first drain, as its owner posts it when it starts
  engine.SetOnReadable([&] {
    { std::lock_guard lk(mu); posted++; }
    cv.notify_one();
  });
  constexpr uint32_t total = 50000;
  std::thread writer([&] {
    std::vector<Packet> batch;
    for (uint32_t i = 0; i < total; i++) {
      batch.push_back(Numbered(i));
      if (batch.size() == 1 + i % 5 || i + 1 == total) {
        ASSERT_EQ(ch.TunnelSide().WritePackets(batch).value_or(0), batch.size());
        batch.clear();
      }
    }
  });
  uint32_t next = 0;
  std::vector<Packet> got;
  while (next < total) {
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return posted > 0; }))
          << "no wake-up after packet " << next;
      posted--;
    }
    got.clear();
    auto n = engine.TryReadPackets(got, 8);
    ASSERT_TRUE(n);
    for (auto& p : got) ASSERT_EQ(Number(p.data()), next++);
    if (*n == 8) {
      std::lock_guard lk(mu);
      posted++;
    }
  }
  writer.join();
  engine.SetOnReadable(nullptr);
}

// The tunnel hands the engine views of its receive buffer; the copies go into buffers the
// engine gave back. A recycled buffer, larger or smaller than the next packet, carries
// exactly that packet: nothing of what it held before, and no byte missing.
TEST(ChannelSide, ViewsAreCopiedIntoRecycledBuffersWithoutStaleBytes) {
  Channel ch(8, 8);
  auto& tunnel = ch.TunnelSide();
  auto& engine = ch.EngineSide();
  const std::vector<std::vector<size_t>> rounds = {{1500, 40, 1500, 7}, {40, 1500, 3, 1400, 1500}, {1, 1500}};
  std::vector<Packet> got;
  uint8_t fill = 1;
  for (const auto& sizes : rounds) {
    std::vector<Packet> sent;
    std::vector<device::PacketView> views;
    for (size_t len : sizes) sent.emplace_back(len, fill++);
    for (auto& p : sent) views.emplace_back(p);
    ASSERT_EQ(tunnel.WritePacketViews(views).value_or(0), sizes.size());
    for (auto& p : sent) std::fill(p.begin(), p.end(), 0xEE);  // the writer's buffer is its own again
    ASSERT_EQ(engine.TryReadPackets(got, 64).value_or(0), sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
      ASSERT_EQ(got[i].size(), sizes[i]) << "packet " << i;
      EXPECT_EQ(std::count(got[i].begin(), got[i].end(), got[i][0]), static_cast<std::ptrdiff_t>(sizes[i]));
      EXPECT_NE(got[i][0], 0xEE);
    }
    engine.Recycle(got);
    EXPECT_TRUE(got.empty());
  }
  // A full queue still makes a writer of views wait, and closing releases it.
  std::vector<Packet> eight(8, Packet(20, 9));
  std::vector<device::PacketView> views(eight.begin(), eight.end());
  ASSERT_EQ(tunnel.WritePacketViews(views).value_or(0), 8u);
  std::thread late([&] { EXPECT_TRUE(rt::is(tunnel.WritePacketViews(views).error(), rt::ErrEOF)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ch.Close();
  late.join();
}
