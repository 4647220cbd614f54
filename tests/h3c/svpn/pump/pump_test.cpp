#include "tests/support/logs.hpp"
#include "tests/support/wait.hpp"
#include "h3c/svpn/pump/pump.hpp"
#include "pkg/rt/chan.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <optional>

#include "pkg/device/channel.hpp"
#include "pkg/device/packet_device.hpp"

using namespace h3c::svpn;
using namespace h3c::svpn::pump;
using namespace std::chrono_literals;

namespace {

Packet bytes(std::string_view s) { return Packet(s.begin(), s.end()); }

using Logs = testsupport::LogRecorder;

// A scripted tunnel: frames fed by the test come out of ReadFrame; written frames are kept.
class FakeTunnel : public Tunnel {
 public:
  rt::Result<frame::Frame> ReadFrame() override {
    auto v = in_.recv();
    if (!v) return rt::fail(rt::Error("fake: connection closed"));
    return *v;
  }
  rt::Result<> WriteFrame(uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) override {
    std::lock_guard lk(mu_);
    attempts_++;
    if (failWrites) return rt::fail(rt::Error("broken pipe"));
    out_.push_back({{type, subtype, static_cast<uint16_t>(payload.size())}, Packet(payload.begin(), payload.end())});
    return {};
  }
  // Frames the test fed before count as arrived.
  bool FrameBuffered() override { return in_.size() > 0; }
  void feed(uint8_t type, uint8_t sub, std::string_view payload) {
    in_.send(frame::Frame{{type, sub, static_cast<uint16_t>(payload.size())}, bytes(payload)});
  }
  void feedError(rt::Error e) { in_.send(rt::fail(e)); }
  void close() { in_.close(); }
  std::vector<frame::Frame> written() {
    std::lock_guard lk(mu_);
    return out_;
  }
  int attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  std::atomic<bool> failWrites{false};

 private:
  rt::Chan<rt::Result<frame::Frame>> in_{4096};
  std::mutex mu_;
  std::vector<frame::Frame> out_;
  int attempts_ = 0;
};

// A device whose reads come from a script and block when it is empty; writes are kept.
// Like a device that cannot be interrupted, its reads do not hear their context: only
// Close ends one.
class ScriptDevice : public device::PacketDevice {
 public:
  rt::Result<size_t> ReadPackets(const rt::Context&, std::vector<Packet>& out, size_t max) override {
    if (auto e = std::exchange(held_, std::nullopt)) return rt::fail(*e);
    size_t n = 0;
    // What is already scripted comes in the same batch, up to an error (which the next
    // read returns).
    while (n < max && (n == 0 || script_.size() > 0)) {
      auto p = script_.recv();
      if (!p) return n ? rt::Result<size_t>(n) : rt::fail(closedErr);
      if (!*p) {
        if (!n) return rt::fail(p->error());
        held_ = p->error();
        break;
      }
      out.push_back(std::move(**p));
      n++;
    }
    return n;
  }
  rt::Result<size_t> WritePackets(std::span<Packet> pkts) override {
    if (failWrites) return rt::fail(rt::Error("device gone"));
    std::lock_guard lk(mu_);
    for (auto& p : pkts) written_.push_back(p);
    batches_.push_back(pkts.size());
    return pkts.size();
  }
  std::vector<size_t> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  rt::Error Close() override {
    closes++;
    script_.close();
    return {};
  }
  void push(Packet p) { script_.send(std::move(p)); }
  void pushError(rt::Error e) { script_.send(rt::fail(e)); }
  size_t pending() { return script_.size(); }
  std::vector<Packet> written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::atomic<bool> failWrites{false};
  std::atomic<int> closes{0};
  rt::Error closedErr = rt::ErrClosed;

 private:
  rt::Chan<rt::Result<Packet>> script_{1024};
  std::optional<rt::Error> held_;  // only the reader touches it
  std::mutex mu_;
  std::vector<Packet> written_;
  std::vector<size_t> batches_;
};

using RunResult = std::pair<Stats, rt::Error>;

std::future<RunResult> startRun(Pump& p, const rt::Context& ctx, Tunnel& t) {
  return std::async(std::launch::async, [&p, ctx, &t] { return p.Run(ctx, t); });
}

TEST(Pump, PacketsBothWaysThroughTheChannel) {
  device::Channel ch;
  Logs logs;
  auto pump = Pump::New(rt::Context::background(), ch.TunnelSide(), 0, 0, nullptr, logs.sink());
  FakeTunnel tun;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = startRun(*pump, ctx, tun);

  ASSERT_TRUE(ch.WritePacket(bytes("out-1")));
  ASSERT_TRUE(ch.WritePacket(bytes("out-22")));
  tun.feed(1, 7, "in-1");
  tun.feed(1, 0, "");  // an empty packet is still a packet
  tun.feed(1, 0, "in-333");

  std::vector<uint8_t> buf(100);
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    auto n = ch.ReadPacket(buf);
    ASSERT_TRUE(n.has_value());
    got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"in-1", "", "in-333"}));
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 2; }));

  // The supervisor ends a run by cancelling it and closing the tunnel.
  cancel();
  tun.close();
  auto [stats, err] = run.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stats, (Stats{2, 11, 3, 10}));
  auto w = tun.written();
  ASSERT_EQ(w.size(), 2u);
  for (auto& f : w) {
    EXPECT_EQ(f.header.Type, 1);
    EXPECT_EQ(f.header.Subtype, 0);
  }
  EXPECT_EQ(w[0].payload, bytes("out-1"));
  EXPECT_EQ(w[1].payload, bytes("out-22"));
  // The session closes the channel at its end; the reader stops quietly on that.
  ch.Close();
  pump->Close();
  EXPECT_EQ(logs.size(), 0u);
}

TEST(Pump, QueueFullDropsAndKeepsTheFirstPacketsForTheNextRun) {
  ScriptDevice dev;
  Logs logs;
  auto pump = Pump::New(rt::Context::background(), dev, 0, 0, nullptr, logs.sink());
  // No tunnel yet: the reader keeps going and drops what does not fit.
  for (size_t i = 1; i <= 300; i++) dev.push(Packet(i, static_cast<uint8_t>(i)));
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.pending() == 0 && logs.size() == 44; }));
  EXPECT_EQ(logs.count("pump: tx queue full, dropping 257-byte packet"), 1);
  EXPECT_EQ(logs.count("pump: tx queue full, dropping 300-byte packet"), 1);
  EXPECT_EQ(logs.count("pump: tx queue full, dropping 256-byte packet"), 0);

  FakeTunnel tun;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = startRun(*pump, ctx, tun);
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 256; }));
  cancel();
  tun.close();
  auto [stats, err] = run.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(stats.TxPackets, 256u);
  EXPECT_EQ(stats.TxBytes, 256u * 257 / 2);
  auto w = tun.written();
  for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(w[i].payload.size(), i + 1);
}

// A tunnel that takes a burst of packets in one write, as the TLS tunnel does; it can be
// told to fail at a given packet of a write.
class BatchTunnel : public FakeTunnel {
 public:
  std::pair<size_t, rt::Error> WritePackets(std::span<const Packet> pkts) override {
    std::lock_guard lk(bmu_);
    batches_.push_back(pkts.size());
    for (size_t i = 0; i < pkts.size(); i++) {
      if (failAt && *failAt == i) return {i, rt::Error("broken pipe")};
      (void)WriteFrame(frame::TypePacket, frame::SubtypePacket, pkts[i]);
    }
    return {pkts.size(), {}};
  }
  std::vector<size_t> batches() {
    std::lock_guard lk(bmu_);
    return batches_;
  }
  std::optional<size_t> failAt;

 private:
  std::mutex bmu_;
  std::vector<size_t> batches_;
};

std::vector<Packet> payloads(const std::vector<frame::Frame>& frames) {
  std::vector<Packet> out;
  for (auto& f : frames) out.push_back(f.payload);
  return out;
}

TEST(Pump, QueuedPacketsLeaveInBatchesAndAFailedWriteKeepsTheRest) {
  ScriptDevice dev;
  auto pump = Pump::New(rt::Context::background(), dev, 0, 0, [](auto&, auto) {}, nullptr);
  std::vector<Packet> sent;
  for (int i = 0; i < 100; i++) {
    sent.push_back(bytes("pkt-" + std::to_string(i)));
    dev.push(sent.back());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.pending() == 0; }));

  // Everything queued before the run goes out in order, at most 64 packets per write.
  {
    BatchTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = startRun(*pump, ctx, tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 100; }));
    cancel();
    tun.close();
    auto [stats, err] = run.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(stats.TxPackets, 100u);
    EXPECT_EQ(payloads(tun.written()), sent);
    // The reader may still be handing over the last packet when the run starts.
    auto b = tun.batches();
    ASSERT_GE(b.size(), 2u);
    EXPECT_LE(b.size(), 3u);
    EXPECT_EQ(b[0], 64u);
    EXPECT_EQ(std::accumulate(b.begin(), b.end(), size_t{0}), 100u);
  }

  // A write that fails at its fourth packet: three count as sent, the fourth is lost, and
  // the rest go first on the next run, before anything queued later.
  for (int i = 0; i < 10; i++) dev.push(bytes("again-" + std::to_string(i)));
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.pending() == 0; }));
  {
    BatchTunnel tun;
    tun.failAt = 3;
    auto run = startRun(*pump, rt::Context::background(), tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return !tun.batches().empty(); }));
    tun.feed(3, 2, "");  // wakes the receive loop, which then sees the ended run
    auto [stats, err] = run.get();
    EXPECT_EQ(err ? err.message() : "", "pump: tx: broken pipe");
    EXPECT_EQ(stats.TxPackets, 3u);
    EXPECT_EQ(stats.TxBytes, 3u * 7);
  }
  {
    BatchTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = startRun(*pump, ctx, tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 6; }));
    dev.push(bytes("later"));
    ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 7; }));
    cancel();
    tun.close();
    auto [stats, err] = run.get();
    EXPECT_FALSE(err) << err.message();
    std::vector<Packet> want;
    for (int i = 4; i < 10; i++) want.push_back(bytes("again-" + std::to_string(i)));
    want.push_back(bytes("later"));
    EXPECT_EQ(payloads(tun.written()), want);
  }
}

TEST(Pump, ChannelPacketsWaitInThePumpsQueueAndAClosedPumpLeavesTheChannel) {
  device::Channel ch(4, 4);  // a tiny channel: the pump's reader keeps it moving
  Logs logs;
  auto pump = Pump::New(rt::Context::background(), ch.TunnelSide(), 0, 0, nullptr, logs.sink());
  // No tunnel: the pump's own queue fills and then drops; the engine's writes only wait
  // for the reader, never for a tunnel.
  for (size_t i = 1; i <= 300; i++) ASSERT_TRUE(ch.WritePacket(Packet(i, static_cast<uint8_t>(i))));
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.size() == 44u; }));
  EXPECT_EQ(logs.count("pump: tx queue full, dropping 257-byte packet"), 1);

  FakeTunnel tun;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = startRun(*pump, ctx, tun);
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 256; }));
  cancel();
  tun.close();
  auto [stats, err] = run.get();
  EXPECT_FALSE(err);
  auto w = tun.written();
  for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(w[i].payload.size(), i + 1);

  // Closing the pump ends its reader at once (no "did not stop promptly"), and the
  // channel, still open, keeps its packets for whoever reads it next.
  auto start = std::chrono::steady_clock::now();
  pump->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
  ASSERT_TRUE(ch.WritePacket(bytes("after")));
  uint8_t buf[16];
  ASSERT_EQ(ch.Read(buf).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "after");
  EXPECT_EQ(logs.size(), 44u);
}

TEST(Pump, PacketFramesThatArrivedTogetherReachTheDeviceAsOneBatch) {
  ScriptDevice dev;
  auto pump = Pump::New(rt::Context::background(), dev, 0, 0, [](auto&, auto) {}, nullptr);
  FakeTunnel tun;
  // 70 packets arrive at once, then a control frame, two more packets and the close frame:
  // at most 64 per write, and a control frame ends a batch, as does the close frame.
  std::vector<Packet> want;
  for (int i = 0; i < 70; i++) {
    want.push_back(bytes("in-" + std::to_string(i)));
    tun.feed(1, 0, "in-" + std::to_string(i));
  }
  tun.feed(3, 2, "DNS: 10.0.0.1\n");
  for (int i = 70; i < 72; i++) {
    want.push_back(bytes("in-" + std::to_string(i)));
    tun.feed(1, 0, "in-" + std::to_string(i));
  }
  tun.feed(4, 0, "");
  auto [stats, err] = pump->Run(rt::Context::background(), tun);
  EXPECT_TRUE(rt::is(err, rt::ErrEOF)) << err.message();
  EXPECT_EQ(dev.written(), want);
  EXPECT_EQ(dev.batches(), (std::vector<size_t>{64, 6, 2}));
  EXPECT_EQ(stats.RxPackets, 72u);
}

TEST(Pump, NonPacketFrames) {
  struct Seen {
    uint8_t type, sub;
    std::string payload;
  };
  std::vector<Seen> seen;
  ScriptDevice dev;
  Logs logs;
  auto withCb = Pump::New(
      rt::Context::background(), dev, 0, 0,
      [&](const frame::Header& h, std::span<const uint8_t> p) { seen.push_back({h.Type, h.Subtype, std::string(p.begin(), p.end())}); },
      logs.sink());
  {
    FakeTunnel tun;
    tun.feed(3, 2, "DNS: 10.0.0.1\n");
    tun.feed(2, 1, "");
    tun.feed(9, 9, "zz");
    tun.feed(1, 0, "pkt");
    tun.feed(4, 0, "bye");
    tun.feed(1, 0, "never delivered");
    auto [stats, err] = withCb->Run(rt::Context::background(), tun);
    EXPECT_TRUE(rt::is(err, rt::ErrEOF)) << err.message();
    EXPECT_EQ(stats.RxPackets, 1u);
    EXPECT_EQ(dev.written(), std::vector<Packet>{bytes("pkt")});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, 3);
    EXPECT_EQ(seen[0].sub, 2);
    EXPECT_EQ(seen[0].payload, "DNS: 10.0.0.1\n");
    EXPECT_EQ(seen[1].type, 2);
    EXPECT_EQ(seen[2].type, 9);
    EXPECT_EQ(logs.count("pump: server closed the connection"), 1);
    EXPECT_EQ(logs.size(), 1u);  // the callback's frames are not logged
  }
  withCb->Close();

  ScriptDevice dev2;
  Logs logs2;
  auto noCb = Pump::New(rt::Context::background(), dev2, 0, 0, nullptr, logs2.sink());
  FakeTunnel tun;
  tun.feed(3, 2, "DNS:x");
  tun.feed(4, 1, "");
  auto [stats, err] = noCb->Run(rt::Context::background(), tun);
  EXPECT_TRUE(rt::is(err, rt::ErrEOF));
  EXPECT_EQ(logs2.count("pump: ignoring frame type=3 sub=2 len=5"), 1);
}

TEST(Pump, RunOutcomes) {
  struct Case {
    std::string name;
    std::function<void(ScriptDevice&, FakeTunnel&, const std::function<void()>& cancel)> script;
    std::string want;  // "" = no error
  };
  std::vector<Case> cases = {
      {"read failure ends the run with it",
       [](ScriptDevice&, FakeTunnel& t, auto&) { t.feedError(rt::Error("frame: read header: EOF")); },
       "frame: read header: EOF"},
      {"device write failure",
       [](ScriptDevice& d, FakeTunnel& t, auto&) {
         d.failWrites = true;
         t.feed(1, 0, "x");
       },
       "pump: rx: device gone"},
      {"transmit failure shows once the receive loop wakes",
       [](ScriptDevice& d, FakeTunnel& t, auto&) {
         t.failWrites = true;
         d.push(bytes("p"));
         ASSERT_TRUE(testsupport::Eventually([&] { return t.attempts() == 1; }));
         t.feed(3, 2, "");  // the next frame lets the loop see the cancelled run
       },
       "pump: tx: broken pipe"},
      {"a receive error wins over a transmit error",
       [](ScriptDevice& d, FakeTunnel& t, auto&) {
         t.failWrites = true;
         d.push(bytes("p"));
         ASSERT_TRUE(testsupport::Eventually([&] { return t.attempts() == 1; }));
         t.feedError(rt::Error("tls: reset"));
       },
       "tls: reset"},
      {"cancelling the run is not an error",
       [](ScriptDevice&, FakeTunnel& t, const std::function<void()>& cancel) {
         std::this_thread::sleep_for(20ms);
         cancel();
         t.close();
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptDevice dev;
    auto pump = Pump::New(rt::Context::background(), dev, 0, 0, [](auto&, auto) {}, nullptr);
    FakeTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = startRun(*pump, ctx, tun);
    c.script(dev, tun, cancel);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    auto [stats, err] = run.get();
    EXPECT_EQ(err ? err.message() : "", c.want);
    tun.close();
  }
}

TEST(Pump, ClosedPumpEndsRunsWithoutError) {
  ScriptDevice dev;
  auto [sessionCtx, endSession] = rt::Context::background().with_cancel();
  auto pump = Pump::New(sessionCtx, dev, 0, 0, nullptr, nullptr);
  FakeTunnel tun;
  auto run = startRun(*pump, rt::Context::background(), tun);
  dev.push(bytes("a"));
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.written().size() == 1; }));
  endSession();
  tun.feedError(rt::Error("tunnel closed by the watcher"));
  auto [stats, err] = run.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stats.TxPackets, 1u);
}

TEST(Pump, DeviceReadFailureStopsReadingButNotReceiving) {
  ScriptDevice dev;
  Logs logs;
  auto pump = Pump::New(rt::Context::background(), dev, 0, 0, nullptr, logs.sink());
  dev.push(bytes("before"));
  dev.pushError(rt::Error("boom"));
  dev.push(bytes("after"));
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.count("pump: device read: boom") == 1; }));

  FakeTunnel tun;
  tun.feed(1, 0, "down");
  tun.feed(4, 0, "");
  auto [stats, err] = pump->Run(rt::Context::background(), tun);
  EXPECT_TRUE(rt::is(err, rt::ErrEOF));
  EXPECT_EQ(dev.written(), std::vector<Packet>{bytes("down")});
  EXPECT_EQ(dev.pending(), 1u);  // "after" is never read
  // Whether "before" went out depends on whether the transmit task ran before the close
  // frame; it must never be more than that one packet.
  EXPECT_LE(tun.written().size(), 1u);

  // End of stream from the device is quiet.
  ScriptDevice eof;
  eof.closedErr = rt::ErrEOF;
  Logs quiet;
  auto p2 = Pump::New(rt::Context::background(), eof, 0, 0, nullptr, quiet.sink());
  eof.Close();
  p2->Close();
  EXPECT_EQ(quiet.size(), 0u);
}

TEST(Pump, CloseWithABlockedDeviceRead) {
  ScriptDevice dev;
  dev.closedErr = rt::ErrClosed;
  Logs logs;
  {
    // A device whose Read ignores cancellation: Close gives up after about 100 ms.
    auto pump = Pump::New(rt::Context::background(), dev, 0, 0, nullptr, logs.sink());
    auto start = std::chrono::steady_clock::now();
    pump->Close();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(logs.count("pump: device reader did not stop promptly"), 1);
    EXPECT_EQ(dev.closes.load(), 0);
  }
  // Destroying the pump closes the device so that its reader can be joined.
  EXPECT_EQ(dev.closes.load(), 1);
  EXPECT_EQ(logs.size(), 1u);
}

}  // namespace
