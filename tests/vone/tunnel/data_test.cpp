// The data phase of a tunnel connection on the shared pump, against a socket whose other
// end plays the gateway.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pkg/device/channel.hpp"
#include "pkg/device/pump.hpp"
#include "pkg/rt/buffered.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/wait.hpp"
#include "tests/vone/tunnel/wire.hpp"
#include "vone/tunnel/conn.hpp"
#include "vone/tunnel/server_error.hpp"

namespace tunnel = vone::tunnel;
using namespace vonetest;
using namespace std::chrono_literals;

namespace {

// The channel's tunnel side, noting what reaches it and in which batches.
class WatchedDevice : public device::PacketDevice {
 public:
  // Wraps the channel's tunnel side and passes every call through, recording each write batch's
  // size and packets under a lock, because the pump's thread writes while the test thread reads.
  explicit WatchedDevice(device::PacketDevice& d) : d_(d) {}
  rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out, size_t max) override {
    return d_.ReadPackets(ctx, out, max);
  }
  rt::Result<size_t> WritePackets(std::span<device::Packet> pkts) override {
    {
      std::lock_guard lk(mu_);
      batches_.push_back(pkts.size());
      for (auto& p : pkts) written_.emplace_back(p.begin(), p.end());
    }
    return d_.WritePackets(pkts);
  }
  rt::Error Close() override { return d_.Close(); }
  // Returns copies, so the caller needs no lock.
  std::vector<size_t> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  std::vector<std::string> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  device::PacketDevice& d_;
  std::mutex mu_;
  std::vector<std::string> written_;
  std::vector<size_t> batches_;
};

// One data phase between a packet channel and a socket whose other end plays the gateway.
struct Rig {
  // Member order matters: Dev wraps Ch's tunnel side and Pump uses Ctx and Dev, and the data phase
  // starts in the constructor body only after every member exists.
  device::Channel Ch;
  WatchedDevice Dev{Ch.TunnelSide()};
  std::unique_ptr<rt::FdStream> Gw;
  std::unique_ptr<tunnel::Conn> Conn;
  std::unique_ptr<rt::BufferedStream> GwReader;
  testsupport::LogRecorder Logs;
  std::shared_ptr<device::Counters> Counters = std::make_shared<device::Counters>();
  rt::Context Ctx = rt::Context::background();
  std::function<void()> Cancel;
  std::unique_ptr<device::Pump> Pump;
  std::future<rt::Result<>> Result;

  explicit Rig(size_t mtu = 0) {
    auto [gw, client] = SocketPair();
    Gw = std::move(gw);
    // A buffered reader over the gateway end, used to parse the frames the client sends.
    GwReader = std::make_unique<rt::BufferedStream>(*Gw);
    tunnel::Config cfg;
    cfg.Logf = Logs.Sink();
    Conn = std::make_unique<tunnel::Conn>(cfg, std::move(client));
    std::tie(Ctx, Cancel) = rt::Context::background().with_cancel();
    Pump = std::make_unique<device::Pump>(Ctx, Dev, device::PumpOptions{.MaxPacket = mtu, .Counters = Counters});
    Result = std::async(std::launch::async, [this] { return Conn->RunData(Ctx, *Pump); });
  }
  // Cancels, then waits up to 10 s, so the data-phase thread stops before the members it uses are
  // destroyed.
  ~Rig() {
    Cancel();
    if (Result.valid()) (void)Result.wait_for(10s);
  }
  void Send(const Wire& w) { ASSERT_TRUE(Gw->write(rt::CBytes(w)).has_value()); }
  // The next frame the client sent.
  tunnel::Frame Next() {
    // Returns an empty Frame when the read fails, so a missing frame shows up as a wrong payload.
    auto f = tunnel::ReadFrame(*GwReader, {});
    return f ? *f : tunnel::Frame{};
  }
  std::string EnginePacket() {
    // 70000 bytes is larger than any packet these tests send; a failed read yields <closed>.
    std::vector<uint8_t> buf(70000);
    auto n = Ch.ReadPacket(buf);
    return n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : "<closed>";
  }
  rt::Error Wait() {
    // If the phase has not ended within 10 s, the test is marked failed and the phase is
    // cancelled, so that get can return.
    if (Result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the data phase did not end";
      Cancel();
    }
    auto r = Result.get();
    // A successful end maps to an empty Error.
    return r ? rt::Error() : r.error();
  }
};

TEST(VoneDataPhase, PacketsBothWaysCountedUntilCancelled) {
  Rig r;
  // Two packets from the engine side go out as two data frames.
  for (std::string_view p : {"out-1", "out-22"}) ASSERT_TRUE(r.Ch.WritePacket(FromText(p)));
  auto f1 = r.Next(), f2 = r.Next();
  EXPECT_EQ(f1.Header.Type, tunnel::TypeData);
  EXPECT_EQ(f1.Payload, FromText("out-1"));
  EXPECT_EQ(f2.Payload, FromText("out-22"));

  // Empty data frames are skipped; other types are logged and skipped, and so is a stray
  // HTTP response.
  r.Send(Concat({FrameOf(15, FromText("in-1")), FrameOf(15), FrameOf(1, FromText("ping")),
                 FromText("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), FrameOf(15, FromText("in-333"))}));
  // Of the five inputs only the two non-empty type-15 frames reach the engine; the ping frame is
  // 16 header bytes plus 4, hence 20 bytes in the log.
  EXPECT_EQ(r.EnginePacket(), "in-1");
  EXPECT_EQ(r.EnginePacket(), "in-333");
  EXPECT_TRUE(r.Logs.Has("tunnel: ignoring control frame type 1 (20 bytes)")) << r.Logs.All();
  EXPECT_TRUE(r.Logs.Has("tunnel: skipped a stray HTTP response")) << r.Logs.All();
  // Counters move after the hand-off, so the reader may see a packet before its count.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto t = r.Counters->Snapshot();
    return t.TxPackets == 2 && t.RxPackets == 2;
  }));
  // TxBytes 11 = 5 (out-1) + 6 (out-22) and RxBytes 10 = 4 (in-1) + 6 (in-333): only payload bytes
  // are counted.
  auto t = r.Counters->Snapshot();
  EXPECT_EQ(t.TxBytes, 11u);
  EXPECT_EQ(t.RxBytes, 10u);

  r.Cancel();
  EXPECT_FALSE(r.Wait()) << "a phase the session ended did not fail";
  // The connection is closed on the way out.
  EXPECT_FALSE(tunnel::ReadFrame(*r.GwReader, {}).has_value());
}

TEST(VoneDataPhase, EndsWithTheReasonItStopped) {
  struct Case {
    std::string Name;
    Wire FromGateway;
    bool HangUp;
    std::string Err;
    std::vector<std::string> Delivered;
  };
  // Frames before a fatal one are still delivered; the hang-up inside a frame leaves one byte of
  // the 3-byte payload missing; a header that claims 70000 bytes is rejected on its length alone.
  const std::vector<Case> cases = {
      {"session invalid", Concat({FrameOf(15, FromText("before")), FrameOf(8, {0, 0, 0, 0x27})}), false,
       "tunnel: server error 0x27 (39): SessionID is invalid; the VPN tunnel is closed", {"before"}},
      {"error frame without code", FrameOf(8), false, "tunnel: server error 0x00 (0): unknown server error", {}},
      {"gateway hangs up", FrameOf(15, FromText("last")), true, "tunnel: read header: EOF", {"last"}},
      {"gateway hangs up inside a frame",
       [] {
         Wire w = FrameOf(15, FromText("cut"));
         w.pop_back();
         return w;
       }(),
       true, "tunnel: read payload (3 bytes, type 15): unexpected EOF", {}},
      {"implausible frame", RawFrame(15, {}, 70000), false, "tunnel: implausible frame length 70000 (type 15)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Rig r;
    r.Send(c.FromGateway);
    if (c.HangUp) r.Gw->close_write();
    auto err = r.Wait();
    EXPECT_EQ(err.message(), c.Err);
    EXPECT_EQ(r.Dev.Written(), c.Delivered);
  }
  // A relogin code reaches the supervisor through the phase's result.
  Rig r;
  // For code 0x2a RequiresRelogin reports true, and the ServerError comes through unchanged as the
  // phase's error.
  r.Send(FrameOf(8, {0, 0, 0, 0x2a}));
  auto err = r.Wait();
  ASSERT_NE(rt::as<tunnel::ServerError>(err), nullptr);
  EXPECT_TRUE(rt::as<tunnel::ServerError>(err)->RequiresRelogin());
}

TEST(VoneDataPhase, BurstsCrossInBatchesAndPacketsAreCutToTheMTU) {
  Rig r(100);
  // Frames that arrive together reach the device as one batch.
  Wire burst;
  // All ten frames go out in one write, so the reader finds them together.
  for (int i = 0; i < 10; i++) burst = Concat({burst, FrameOf(15, FromText("p" + std::to_string(i)))});
  r.Send(burst);
  for (int i = 0; i < 10; i++) EXPECT_EQ(r.EnginePacket(), "p" + std::to_string(i));
  EXPECT_EQ(r.Dev.Batches(), std::vector<size_t>{10});

  // A long packet is cut; an empty one is not sent.
  auto& engine = r.Ch.EngineSide();
  // With MaxPacket at 100, the 150-byte packet is cut to 100 bytes and the empty packet sends no
  // frame.
  std::vector<device::Packet> out = {FromText("a"), Wire(150, 'x'), {}, FromText("c")};
  ASSERT_TRUE(engine.WritePackets(out).has_value());
  EXPECT_EQ(r.Next().Payload, FromText("a"));
  EXPECT_EQ(r.Next().Payload, Wire(100, 'x'));
  EXPECT_EQ(r.Next().Payload, FromText("c"));
  EXPECT_TRUE(testsupport::Eventually([&] { return r.Counters->Snapshot().TxPackets == 3; }));
  // TxBytes 102 = 1 + 100 + 1: neither the cut bytes nor the empty packet are counted.
  EXPECT_EQ(r.Counters->Snapshot().TxBytes, 102u);
}

}  // namespace
