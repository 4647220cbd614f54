#include "pkg/device/pump.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include "pkg/device/channel.hpp"
#include "pkg/device/packet_device.hpp"
#include "pkg/rt/chan.hpp"
#include "pkg/rt/net.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/wait.hpp"

using namespace device;
using namespace std::chrono_literals;

namespace {

Packet Bytes(std::string_view s) { return Packet(s.begin(), s.end()); }

using Logs = testsupport::LogRecorder;

// The frames of a small family: type 1 is a packet, type 4 the gateway's goodbye, the rest
// is the session's.
constexpr uint32_t TypePacket = 1;
constexpr uint32_t TypeClose = 4;

struct Frame {
  uint32_t Type = 0, Subtype = 0;
  Packet Payload;
};

// The session's side of that family: the goodbye ends the run.
ControlFunc CloseEnds(const rt::Logf& logf, std::function<void(const FrameView&)> also = nullptr) {
  return [logf, also](const FrameView& f) -> rt::Error {
    if (f.Type == TypeClose) {
      rt::logf(logf, "pump: server closed the connection");
      return rt::ErrEOF;
    }
    if (also) also(f);
    return {};
  };
}

// A scripted link: frames fed by the test come out of ReadFrames one at a time, or as many
// as have been fed; written packets are kept.
class FakeTunnel : public Link {
 public:
  rt::Error ReadFrames(std::vector<FrameView>& out, size_t max) override {
    out.clear();
    taken_.clear();
    if (held_) return std::exchange(held_, rt::Error());
    while (taken_.size() < max && (taken_.empty() || in_.size() > 0)) {
      auto v = in_.recv();
      if (!v) {
        if (!taken_.empty()) break;
        return rt::Error("fake: connection closed");
      }
      if (!*v) {
        if (!taken_.empty()) {
          held_ = v->error();
          break;
        }
        return v->error();
      }
      taken_.push_back(std::move(**v));
    }
    for (auto& f : taken_)
      out.push_back({f.Type == TypePacket ? FrameKind::Packet : FrameKind::Control, f.Type, f.Subtype, f.Payload});
    return {};
  }
  rt::Result<> WritePackets(std::span<const Packet> pkts) override {
    for (size_t i = 0; i < pkts.size(); i++)
      if (auto w = WriteFrame(TypePacket, 0, pkts[i]); !w) return rt::fail(PartlySent(w.error(), i));
    return {};
  }
  rt::Result<> WriteFrame(uint32_t type, uint32_t subtype, std::span<const uint8_t> payload) {
    std::lock_guard lk(mu_);
    attempts_++;
    if (FailWrites) return rt::fail(rt::Error("broken pipe"));
    out_.push_back({type, subtype, Packet(payload.begin(), payload.end())});
    return {};
  }
  void Feed(uint32_t type, uint32_t sub, std::string_view payload) { in_.send(Frame{type, sub, Bytes(payload)}); }
  void FeedError(rt::Error e) { in_.send(rt::fail(e)); }
  void Close() override { in_.close(); }
  std::vector<Frame> Written() {
    std::lock_guard lk(mu_);
    return out_;
  }
  int Attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  std::atomic<bool> FailWrites{false};

 private:
  rt::Chan<rt::Result<Frame>> in_{4096};
  std::vector<Frame> taken_;  // what the last read handed out
  rt::Error held_;
  std::mutex mu_;
  std::vector<Frame> out_;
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
      if (!p) return n ? rt::Result<size_t>(n) : rt::fail(ClosedErr);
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
    if (FailWrites) return rt::fail(rt::Error("device gone"));
    std::lock_guard lk(mu_);
    for (auto& p : pkts) written_.push_back(p);
    batches_.push_back(pkts.size());
    return pkts.size();
  }
  std::vector<size_t> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  rt::Error Close() override {
    Closes++;
    script_.close();
    return {};
  }
  void Push(Packet p) { script_.send(std::move(p)); }
  void PushError(rt::Error e) { script_.send(rt::fail(e)); }
  size_t Pending() { return script_.size(); }
  std::vector<Packet> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  std::atomic<bool> FailWrites{false};
  std::atomic<int> Closes{0};
  rt::Error ClosedErr = rt::ErrClosed;

 private:
  rt::Chan<rt::Result<Packet>> script_{1024};
  std::optional<rt::Error> held_;  // only the reader touches it
  std::mutex mu_;
  std::vector<Packet> written_;
  std::vector<size_t> batches_;
};

std::unique_ptr<Pump> NewPump(const rt::Context& ctx, PacketDevice& dev, size_t queue_cap, rt::Logf logf) {
  return std::make_unique<Pump>(ctx, dev, PumpOptions{.QueueCap = queue_cap, .Logf = std::move(logf)});
}

// How a run ended and what the pump counted during it.
struct RunEnd {
  Traffic Moved;
  rt::Error Err;
};
Traffic Minus(Traffic a, const Traffic& b) {
  a.TxPackets -= b.TxPackets;
  a.TxBytes -= b.TxBytes;
  a.RxPackets -= b.RxPackets;
  a.RxBytes -= b.RxBytes;
  a.Drops -= b.Drops;
  return a;
}
RunEnd RunNow(Pump& p, const rt::Context& ctx, Link& t, const ControlFunc& ctl) {
  const auto before = p.Counters()->Snapshot();
  auto r = p.Run(ctx, t, ctl);
  return {Minus(p.Counters()->Snapshot(), before), r ? rt::Error() : r.error()};
}
std::future<RunEnd> StartRun(Pump& p, const rt::Context& ctx, Link& t, ControlFunc ctl = nullptr) {
  return std::async(std::launch::async, [&p, ctx, &t, ctl] { return RunNow(p, ctx, t, ctl); });
}

TEST(Pump, PacketsBothWaysThroughTheChannel) {
  device::Channel ch;
  Logs logs;
  auto pump = NewPump(rt::Context::background(), ch.TunnelSide(), 0, logs.Sink());
  FakeTunnel tun;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = StartRun(*pump, ctx, tun);

  ASSERT_TRUE(ch.WritePacket(Bytes("out-1")));
  ASSERT_TRUE(ch.WritePacket(Bytes("out-22")));
  tun.Feed(1, 7, "in-1");
  tun.Feed(1, 0, "");  // nothing to hand on: a device refuses an empty write
  tun.Feed(1, 0, "in-333");

  std::vector<uint8_t> buf(100);
  std::vector<std::string> got;
  for (int i = 0; i < 2; i++) {
    auto n = ch.ReadPacket(buf);
    ASSERT_TRUE(n.has_value());
    got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"in-1", "in-333"}));
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 2; }));

  // The supervisor ends a run by cancelling it and closing the tunnel.
  cancel();
  tun.Close();
  auto [stats, err] = run.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stats, (Traffic{2, 11, 2, 10, 0}));
  auto w = tun.Written();
  ASSERT_EQ(w.size(), 2u);
  for (auto& f : w) {
    EXPECT_EQ(f.Type, 1);
    EXPECT_EQ(f.Subtype, 0);
  }
  EXPECT_EQ(w[0].Payload, Bytes("out-1"));
  EXPECT_EQ(w[1].Payload, Bytes("out-22"));
  // The session closes the channel at its end; the reader stops quietly on that.
  ch.Close();
  pump->Close();
  EXPECT_EQ(logs.Size(), 0u);
}

TEST(Pump, QueueFullDropsAndKeepsTheFirstPacketsForTheNextRun) {
  ScriptDevice dev;
  Logs logs;
  auto pump = NewPump(rt::Context::background(), dev, 0, logs.Sink());
  // No tunnel yet: the reader keeps going and drops what does not fit.
  for (size_t i = 1; i <= 300; i++) dev.Push(Packet(i, static_cast<uint8_t>(i)));
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.Pending() == 0 && logs.Size() == 44; }));
  EXPECT_EQ(logs.Count("pump: tx queue full, dropping 257-byte packet"), 1);
  EXPECT_EQ(logs.Count("pump: tx queue full, dropping 300-byte packet"), 1);
  EXPECT_EQ(logs.Count("pump: tx queue full, dropping 256-byte packet"), 0);

  FakeTunnel tun;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = StartRun(*pump, ctx, tun);
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 256; }));
  cancel();
  tun.Close();
  auto [stats, err] = run.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(stats.TxPackets, 256u);
  EXPECT_EQ(stats.TxBytes, 256u * 257 / 2);
  auto w = tun.Written();
  for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(w[i].Payload.size(), i + 1);
}

// A tunnel that takes a burst of packets in one write, as the TLS tunnel does; it can be
// told to fail at a given packet of a write.
class BatchTunnel : public FakeTunnel {
 public:
  rt::Result<> WritePackets(std::span<const Packet> pkts) override {
    std::lock_guard lk(bmu_);
    batches_.push_back(pkts.size());
    for (size_t i = 0; i < pkts.size(); i++) {
      if (FailAt && *FailAt == i) return rt::fail(PartlySent(rt::Error("broken pipe"), i));
      (void)WriteFrame(TypePacket, 0, pkts[i]);
    }
    return {};
  }
  std::vector<size_t> Batches() {
    std::lock_guard lk(bmu_);
    return batches_;
  }
  std::optional<size_t> FailAt;

 private:
  std::mutex bmu_;
  std::vector<size_t> batches_;
};

std::vector<Packet> Payloads(const std::vector<Frame>& frames) {
  std::vector<Packet> out;
  for (auto& f : frames) out.push_back(f.Payload);
  return out;
}

TEST(Pump, QueuedPacketsLeaveInBatchesAndAFailedWriteKeepsTheRest) {
  ScriptDevice dev;
  auto pump = NewPump(rt::Context::background(), dev, 0, nullptr);
  std::vector<Packet> sent;
  for (int i = 0; i < 100; i++) {
    sent.push_back(Bytes("pkt-" + std::to_string(i)));
    dev.Push(sent.back());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.Pending() == 0; }));

  // Everything queued before the run goes out in order, at most 64 packets per write.
  {
    BatchTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = StartRun(*pump, ctx, tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 100; }));
    cancel();
    tun.Close();
    auto [stats, err] = run.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(stats.TxPackets, 100u);
    EXPECT_EQ(Payloads(tun.Written()), sent);
    // The reader may still be handing over the last packet when the run starts.
    auto b = tun.Batches();
    ASSERT_GE(b.size(), 2u);
    EXPECT_LE(b.size(), 3u);
    EXPECT_EQ(b[0], 64u);
    EXPECT_EQ(std::accumulate(b.begin(), b.end(), size_t{0}), 100u);
  }

  // A write that fails at its fourth packet: three count as sent, the fourth is lost, and
  // the rest go first on the next run, before anything queued later.
  for (int i = 0; i < 10; i++) dev.Push(Bytes("again-" + std::to_string(i)));
  ASSERT_TRUE(testsupport::Eventually([&] { return dev.Pending() == 0; }));
  {
    BatchTunnel tun;
    tun.FailAt = 3;
    auto run = StartRun(*pump, rt::Context::background(), tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return !tun.Batches().empty(); }));
    tun.Feed(3, 2, "");  // wakes the receive loop, which then sees the ended run
    auto [stats, err] = run.get();
    EXPECT_EQ(err ? err.message() : "", "pump: tx: broken pipe");
    EXPECT_EQ(stats.TxPackets, 3u);
    EXPECT_EQ(stats.TxBytes, 3u * 7);
  }
  {
    BatchTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = StartRun(*pump, ctx, tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 6; }));
    dev.Push(Bytes("later"));
    ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 7; }));
    cancel();
    tun.Close();
    auto [stats, err] = run.get();
    EXPECT_FALSE(err) << err.message();
    std::vector<Packet> want;
    for (int i = 4; i < 10; i++) want.push_back(Bytes("again-" + std::to_string(i)));
    want.push_back(Bytes("later"));
    EXPECT_EQ(Payloads(tun.Written()), want);
  }
}

TEST(Pump, ChannelPacketsWaitInThePumpsQueueAndAClosedPumpLeavesTheChannel) {
  device::Channel ch(4, 4);  // a tiny channel: the pump's reader keeps it moving
  Logs logs;
  auto pump = NewPump(rt::Context::background(), ch.TunnelSide(), 0, logs.Sink());
  // No tunnel: the pump's own queue fills and then drops; the engine's writes only wait
  // for the reader, never for a tunnel.
  for (size_t i = 1; i <= 300; i++) ASSERT_TRUE(ch.WritePacket(Packet(i, static_cast<uint8_t>(i))));
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.Size() == 44u; }));
  EXPECT_EQ(logs.Count("pump: tx queue full, dropping 257-byte packet"), 1);

  FakeTunnel tun;
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = StartRun(*pump, ctx, tun);
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 256; }));
  cancel();
  tun.Close();
  auto [stats, err] = run.get();
  EXPECT_FALSE(err);
  auto w = tun.Written();
  for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(w[i].Payload.size(), i + 1);

  // Closing the pump ends its reader at once (no "did not stop promptly"), and the
  // channel, still open, keeps its packets for whoever reads it next.
  auto start = std::chrono::steady_clock::now();
  pump->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
  ASSERT_TRUE(ch.WritePacket(Bytes("after")));
  uint8_t buf[16];
  ASSERT_EQ(ch.Read(buf).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, buf + 5), "after");
  EXPECT_EQ(logs.Size(), 44u);
}

// The engine's channel holds back: with no tunnel and a full queue the reader stops, the
// channel fills and refuses the engine's next packets (its TCP keeps them), and once a run
// starts everything leaves in order. Nothing is dropped, at any queue size.
TEST(Pump, AChannelThatHoldsBackIsLeftFullInsteadOfDropped) {
  for (int queue_cap : {0, 3}) {
    SCOPED_TRACE(queue_cap);
    const size_t queued = queue_cap ? 3 : 256;
    device::Channel ch(8, 8);
    ch.SetHoldsBack(true);
    Logs logs;
    auto pump = NewPump(rt::Context::background(), ch.TunnelSide(), queue_cap, logs.Sink());
    std::vector<Packet> pkts;
    for (size_t i = 1; i <= queued + 40; i++) pkts.push_back(Packet(i, static_cast<uint8_t>(i)));
    const std::vector<Packet> want = pkts;

    size_t at = 0;
    auto take = [&] {
      at += ch.EngineSide().TryWritePackets(std::span(pkts).subspan(at)).value_or(0);
      return at;
    };
    ASSERT_TRUE(testsupport::Eventually([&] { return take() == queued + 8; })) << at;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(take(), queued + 8) << "the reader went on taking with nowhere to put packets";
    EXPECT_EQ(ch.EngineSide().WriteRoom(), 0u);

    BatchTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = StartRun(*pump, ctx, tun);
    ASSERT_TRUE(testsupport::Eventually([&] { return take() == pkts.size() && tun.Written().size() == pkts.size(); }))
        << at << " " << tun.Written().size();
    EXPECT_EQ(Payloads(tun.Written()), want);
    EXPECT_EQ(logs.Size(), 0u) << logs.All();
    cancel();
    tun.Close();
    EXPECT_FALSE(run.get().Err);
  }
}

// A reader held back by a full queue still ends at once when the pump closes.
TEST(Pump, CloseEndsAReaderThatIsHeldBack) {
  device::Channel ch(2, 2);
  ch.SetHoldsBack(true);
  Logs logs;
  auto pump = NewPump(rt::Context::background(), ch.TunnelSide(), 1, logs.Sink());
  ASSERT_TRUE(ch.WritePacket(Bytes("one")));
  ASSERT_TRUE(ch.WritePacket(Bytes("two")));
  ASSERT_TRUE(ch.WritePacket(Bytes("three")));
  ASSERT_TRUE(testsupport::Eventually([&] { return ch.EngineSide().WriteRoom() == 0; }));
  auto start = std::chrono::steady_clock::now();
  pump->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(logs.Size(), 0u) << logs.All();
  pump.reset();
  EXPECT_FALSE(ch.Closed()) << "a reader that stopped in time leaves the channel open";
}

TEST(Pump, PacketFramesThatArrivedTogetherReachTheDeviceAsOneBatch) {
  ScriptDevice dev;
  auto pump = NewPump(rt::Context::background(), dev, 0, nullptr);
  FakeTunnel tun;
  // A few more packets than one write takes arrive at once, then a control frame, two more
  // packets and the close frame: a control frame ends a batch, as does the close frame.
  const int first = static_cast<int>(MaxRxBatchPackets) + 6;
  std::vector<Packet> want;
  for (int i = 0; i < first; i++) {
    want.push_back(Bytes("in-" + std::to_string(i)));
    tun.Feed(1, 0, "in-" + std::to_string(i));
  }
  tun.Feed(3, 2, "DNS: 10.0.0.1\n");
  for (int i = first; i < first + 2; i++) {
    want.push_back(Bytes("in-" + std::to_string(i)));
    tun.Feed(1, 0, "in-" + std::to_string(i));
  }
  tun.Feed(4, 0, "");
  auto [stats, err] = RunNow(*pump, rt::Context::background(), tun, CloseEnds(nullptr));
  EXPECT_TRUE(rt::is(err, rt::ErrEOF)) << err.message();
  EXPECT_EQ(dev.Written(), want);
  EXPECT_EQ(dev.Batches(), (std::vector<size_t>{MaxRxBatchPackets, 6, 2}));
  EXPECT_EQ(stats.RxPackets, want.size());
}

TEST(Pump, NonPacketFramesGoToTheSessionInOrder) {
  struct Seen {
    uint32_t Type, Sub;
    std::string Payload;
  };
  std::vector<Seen> seen;
  ScriptDevice dev;
  Logs logs;
  auto pump = NewPump(rt::Context::background(), dev, 0, logs.Sink());
  {
    FakeTunnel tun;
    tun.Feed(3, 2, "DNS: 10.0.0.1\n");
    tun.Feed(2, 1, "");
    tun.Feed(9, 9, "zz");
    tun.Feed(1, 0, "pkt");
    tun.Feed(4, 0, "bye");
    tun.Feed(1, 0, "never delivered");
    auto [stats, err] = RunNow(*pump, rt::Context::background(), tun, CloseEnds(logs.Sink(), [&](const FrameView& f) {
      seen.push_back({f.Type, f.Subtype, std::string(f.Payload.begin(), f.Payload.end())});
    }));
    EXPECT_TRUE(rt::is(err, rt::ErrEOF)) << err.message();
    EXPECT_EQ(stats.RxPackets, 1u);
    EXPECT_EQ(dev.Written(), std::vector<Packet>{Bytes("pkt")});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Type, 3u);
    EXPECT_EQ(seen[0].Sub, 2u);
    EXPECT_EQ(seen[0].Payload, "DNS: 10.0.0.1\n");
    EXPECT_EQ(seen[1].Type, 2u);
    EXPECT_EQ(seen[2].Type, 9u);
    EXPECT_EQ(logs.Count("pump: server closed the connection"), 1);
    EXPECT_EQ(logs.Size(), 1u);  // the session's frames are not logged by the pump
  }

  // Without a session to hear them, control frames are stepped over and the run goes on.
  FakeTunnel tun;
  tun.Feed(3, 2, "DNS:x");
  tun.Feed(4, 1, "");
  tun.Feed(1, 0, "after");
  tun.FeedError(rt::Error("tls: reset"));
  auto [stats, err] = RunNow(*pump, rt::Context::background(), tun, nullptr);
  EXPECT_EQ(err.message(), "tls: reset");
  EXPECT_EQ(stats.RxPackets, 1u);
}

TEST(Pump, RunOutcomes) {
  struct Case {
    std::string Name;
    std::function<void(ScriptDevice&, FakeTunnel&, const std::function<void()>& cancel)> Script;
    std::string Want;  // "" = no error
  };
  std::vector<Case> cases = {
      {"read failure ends the run with it",
       [](ScriptDevice&, FakeTunnel& t, auto&) { t.FeedError(rt::Error("frame: read header: EOF")); },
       "frame: read header: EOF"},
      {"device write failure",
       [](ScriptDevice& d, FakeTunnel& t, auto&) {
         d.FailWrites = true;
         t.Feed(1, 0, "x");
       },
       "pump: rx: device gone"},
      {"transmit failure shows once the receive loop wakes",
       [](ScriptDevice& d, FakeTunnel& t, auto&) {
         t.FailWrites = true;
         d.Push(Bytes("p"));
         ASSERT_TRUE(testsupport::Eventually([&] { return t.Attempts() == 1; }));
         t.Feed(3, 2, "");  // the next frame lets the loop see the cancelled run
       },
       "pump: tx: broken pipe"},
      {"a failed transmit closes the link at once: no later receive error replaces it",
       [](ScriptDevice& d, FakeTunnel& t, auto&) {
         t.FailWrites = true;
         d.Push(Bytes("p"));
         ASSERT_TRUE(testsupport::Eventually([&] { return t.Attempts() == 1; }));
         t.FeedError(rt::Error("tls: reset"));
       },
       "pump: tx: broken pipe"},
      {"cancelling the run is not an error",
       [](ScriptDevice&, FakeTunnel& t, const std::function<void()>& cancel) {
         std::this_thread::sleep_for(20ms);
         cancel();
         t.Close();
       },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptDevice dev;
    auto pump = NewPump(rt::Context::background(), dev, 0, nullptr);
    FakeTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    auto run = StartRun(*pump, ctx, tun);
    c.Script(dev, tun, cancel);
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    auto [stats, err] = run.get();
    EXPECT_EQ(err ? err.message() : "", c.Want);
    tun.Close();
  }
}

// A gateway that goes quiet ends the run; one that keeps talking, or (with WhileSending) a
// quiet one we owe nothing, does not.
TEST(Pump, SilenceRule) {
  struct Case {
    const char* Name;
    bool WhileSending;
    bool Talks;  // the gateway sends a frame every 20 ms
    bool Sends;  // we send a packet at the start
    bool Ends;
  } cases[] = {
      {"quiet gateway", false, false, false, true},
      {"talking gateway", false, true, false, false},
      {"quiet, nothing owed", true, false, false, false},
      {"quiet, a packet unanswered", true, false, true, true},
      {"talking, packets answered", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScriptDevice dev;
    auto pump = NewPump(rt::Context::background(), dev, 0, nullptr);
    FakeTunnel tun;
    auto [ctx, cancel] = rt::Context::background().with_timeout(1s);
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return pump->Run(ctx, tun, nullptr, Silence{300ms, c.WhileSending});
    });
    if (c.Sends) dev.Push(Bytes("hello?"));
    std::jthread talker;
    if (c.Talks)
      talker = std::jthread([&tun](std::stop_token st) {
        for (int i = 0; i < 60 && !st.stop_requested(); i++) {
          tun.Feed(2, 1, "");
          std::this_thread::sleep_for(20ms);
        }
      });
    auto r = run.get();
    if (c.Ends) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "no answer from the gateway for 0s");
      ASSERT_NE(rt::as<Silent>(r.error()), nullptr);
      EXPECT_EQ(rt::as<Silent>(r.error())->For, 300ms);
    } else {
      EXPECT_TRUE(r) << r.error().message();  // ended by its context after a second
    }
    tun.Close();
  }
}

// A two-byte length, then the packet: enough framing to put a pump on a real stream.
class LengthCodec final : public Codec {
 public:
  size_t MaxFrame() const override { return 2 + 65535; }
  rt::Result<> AppendPacket(std::vector<uint8_t>& out, PacketView pkt) override {
    out.push_back(static_cast<uint8_t>(pkt.size() >> 8));
    out.push_back(static_cast<uint8_t>(pkt.size()));
    out.insert(out.end(), pkt.begin(), pkt.end());
    return {};
  }
  rt::Result<size_t> Decode(std::span<uint8_t> in, FrameView& f) override {
    if (in.size() < 2) return size_t{0};
    const size_t len = static_cast<size_t>(in[0]) << 8 | in[1];
    if (in.size() < 2 + len) return size_t{0};
    f = {FrameKind::Packet, 0, 0, in.subspan(2, len)};
    return 2 + len;
  }
};

// A gateway that stops reading (its receive window closed) leaves the pump's write blocked
// in the kernel: ending the run must still return at once, because the cancel closes the
// link before anything waits for the writer.
TEST(Pump, EndingARunWhoseWriteIsBlockedReturnsAtOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  rt::FdStream gateway(fds[0]), client(fds[1]);
  LengthCodec codec;
  StreamLink link(codec, client);
  Channel ch(64, 64);
  ch.SetHoldsBack(true);
  auto pump = NewPump(rt::Context::background(), ch.TunnelSide(), 0, nullptr);
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return pump->Run(ctx, link, nullptr); });

  // The engine sends far more than the socket holds; the gateway reads none of it.
  const Packet big(16 * 1024, 0x45);
  std::atomic<bool> stop{false};
  std::jthread engine([&] {
    for (int i = 0; i < 1000 && !stop; i++) {
      std::vector<Packet> one{big};
      if (!ch.EngineSide().TryWritePackets(one).value_or(0)) std::this_thread::sleep_for(5ms);
    }
  });
  // Sending has stalled once the count stops moving for a while.
  uint64_t last = 0;
  int still = 0;
  for (int i = 0; i < 400 && still < 20; i++) {
    std::this_thread::sleep_for(10ms);
    const uint64_t now = pump->Counters()->Snapshot().TxPackets;
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  ASSERT_GE(still, 20) << "the writes never blocked";
  ASSERT_LT(last * big.size(), 1000 * big.size()) << "the socket took everything";

  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "ending the run hung on the blocked write";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(run.get()) << "a run its context ended did not fail";
  stop = true;
  ch.Close();
}

TEST(Pump, ClosedPumpEndsRunsWithoutError) {
  ScriptDevice dev;
  auto [session_ctx, end_session] = rt::Context::background().with_cancel();
  auto pump = NewPump(session_ctx, dev, 0, nullptr);
  FakeTunnel tun;
  auto run = StartRun(*pump, rt::Context::background(), tun);
  dev.Push(Bytes("a"));
  ASSERT_TRUE(testsupport::Eventually([&] { return tun.Written().size() == 1; }));
  end_session();
  tun.FeedError(rt::Error("tunnel closed by the watcher"));
  auto [stats, err] = run.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(stats.TxPackets, 1u);
}

TEST(Pump, DeviceReadFailureStopsReadingButNotReceiving) {
  ScriptDevice dev;
  Logs logs;
  auto pump = NewPump(rt::Context::background(), dev, 0, logs.Sink());
  dev.Push(Bytes("before"));
  dev.PushError(rt::Error("boom"));
  dev.Push(Bytes("after"));
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.Count("pump: device read: boom") == 1; }));

  FakeTunnel tun;
  tun.Feed(1, 0, "down");
  tun.Feed(4, 0, "");
  auto [stats, err] = RunNow(*pump, rt::Context::background(), tun, CloseEnds(logs.Sink()));
  EXPECT_TRUE(rt::is(err, rt::ErrEOF));
  EXPECT_EQ(dev.Written(), std::vector<Packet>{Bytes("down")});
  EXPECT_EQ(dev.Pending(), 1u);  // "after" is never read
  // Whether "before" went out depends on whether the transmit task ran before the close
  // frame; it must never be more than that one packet.
  EXPECT_LE(tun.Written().size(), 1u);

  // End of stream from the device is quiet.
  ScriptDevice eof;
  eof.ClosedErr = rt::ErrEOF;
  Logs quiet;
  auto p2 = NewPump(rt::Context::background(), eof, 0, quiet.Sink());
  eof.Close();
  p2->Close();
  EXPECT_EQ(quiet.Size(), 0u);
}

TEST(Pump, CloseWithABlockedDeviceRead) {
  ScriptDevice dev;
  dev.ClosedErr = rt::ErrClosed;
  Logs logs;
  {
    // A device whose Read ignores cancellation: Close gives up after about 100 ms.
    auto pump = NewPump(rt::Context::background(), dev, 0, logs.Sink());
    auto start = std::chrono::steady_clock::now();
    pump->Close();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(logs.Count("pump: device reader did not stop promptly"), 1);
    EXPECT_EQ(dev.Closes.load(), 0);
  }
  // Destroying the pump closes the device so that its reader can be joined.
  EXPECT_EQ(dev.Closes.load(), 1);
  EXPECT_EQ(logs.Size(), 1u);
}

}  // namespace
