// The stack's way out to the link: bursts larger than the channel are held back by the
// stack's TCP and sent as soon as there is room, never lost and left to a retransmission.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include "pkg/rt/net.hpp"
#include "pkg/userspace/engine.hpp"
#include "pkg/userspace/lwip_stream.hpp"
#include "pkg/userspace/stack.hpp"
#include "tests/support/ip_packets.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/netns.hpp"
#include "tools/netlab/servers.hpp"

using namespace std::chrono_literals;

namespace {

// Stands between an engine's own channel and a link to the kernel, as a tunnel would, and
// counts the TCP data the engine sent a second time: a sequence range of a connection that
// had already gone out.
class Relay {
 public:
  Relay(std::shared_ptr<device::Channel> engine, std::shared_ptr<device::Channel> link)
      : engine_(std::move(engine)), link_(std::move(link)) {
    out_ = std::thread([this] {
      std::vector<device::Packet> batch;
      while (engine_->TunnelSide().ReadPackets(rt::Context::background(), batch, 64)) {
        for (auto& p : batch) Inspect(p);
        if (!link_->EngineSide().WritePackets(batch)) break;
        batch.clear();
      }
    });
    in_ = std::thread([this] {
      std::vector<device::Packet> batch;
      while (link_->EngineSide().ReadPackets(rt::Context::background(), batch, 64)) {
        if (!engine_->TunnelSide().WritePackets(batch)) break;
        batch.clear();
      }
    });
  }
  ~Relay() {
    engine_->Close();
    link_->Close();
    out_.join();
    in_.join();
  }
  uint64_t Resent() const { return resent_; }
  uint64_t DataSegments() const { return data_; }

 private:
  void Inspect(const device::Packet& p) {
    if (p.size() < 40 || p[9] != 6) return;
    const size_t ihl = (p[0] & 0x0F) * 4u;
    const uint8_t* tcp = p.data() + ihl;
    const size_t hdr = ihl + (tcp[12] >> 4) * 4u;
    if (p.size() <= hdr) return;
    const uint32_t flow = static_cast<uint32_t>(tcp[0] << 24 | tcp[1] << 16 | tcp[2] << 8 | tcp[3]);
    const uint32_t seq = static_cast<uint32_t>(tcp[4] << 24 | tcp[5] << 16 | tcp[6] << 8 | tcp[7]);
    const uint32_t end = seq + static_cast<uint32_t>(p.size() - hdr);
    data_++;
    auto [it, fresh] = sent_.try_emplace(flow, end);
    if (fresh) return;
    if (static_cast<int32_t>(end - it->second) <= 0)
      resent_++;
    else
      it->second = end;
  }

  std::shared_ptr<device::Channel> engine_, link_;
  std::map<uint32_t, uint32_t> sent_;  // ports -> end of the data sent so far
  std::atomic<uint64_t> resent_{0}, data_{0};
  std::thread out_, in_;
};

}  // namespace

// Many connections each keep a full send window in flight at once, so the engine's output
// is many times what a four-packet channel takes: every burst fills it. Each stream must
// still arrive whole with no byte sent twice, which a link that dropped the overflow (and
// left it to the stack's retransmission) cannot do.
TEST(StackOutput, AFullChannelHoldsSegmentsBackAndLosesNone) {
  TW_SKIP_UNLESS_ROOT();
  auto link = netlab::TunLink::Create({.Subnet = 40});
  ASSERT_TRUE(link.has_value()) << link.error().message();
  auto echo = netlab::KernelServer::Start((*link)->Ns(), (*link)->PeerIp() + ":7", netlab::KernelServer::Mode::Echo);
  ASSERT_TRUE(echo.has_value()) << echo.error().message();

  auto own = std::make_shared<device::Channel>(4, 4);
  userspace::Config cfg;
  cfg.Device = own;
  cfg.IP = (*link)->EngineIp();
  cfg.PrefixLen = (*link)->PrefixLen();
  cfg.SOCKSAddr = "127.0.0.1:0";
  auto engine = userspace::Engine::New(cfg);
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_FALSE((*engine)->Start(rt::Context::background()));
  auto relay = std::make_unique<Relay>(own, (*link)->GetChannel());

  constexpr int k_conns = 32;
  constexpr size_t k_bytes = 512 * 1024;
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < k_conns; i++) {
    runs.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      auto s = (*engine)->DialHostPort(rt::Context::background(), (*link)->PeerIp(), 7);
      if (!s) return "dial: " + s.error().message();
      (*s)->set_deadline(rt::Clock::now() + 120s);
      std::vector<uint8_t> data(k_bytes);
      std::mt19937 g(static_cast<unsigned>(i));
      for (auto& b : data) b = static_cast<uint8_t>(g());
      auto writer = std::async(std::launch::async, [&] { return (*s)->write(data).has_value(); });
      std::vector<uint8_t> got(k_bytes);
      auto r = rt::read_full(**s, got);
      if (!writer.get()) return "write failed";
      if (!r) return "read: " + r.error().message();
      return got == data ? "" : "corrupt";
    }));
  }
  for (int i = 0; i < k_conns; i++) EXPECT_EQ(runs[static_cast<size_t>(i)].get(), "") << "connection " << i;

  EXPECT_GT((*engine)->OutboundHeld(), 0u) << "the channel never filled: the test shows nothing";
  EXPECT_EQ((*engine)->OutboundDrops(), 0u);
  EXPECT_GT(relay->DataSegments(), k_conns * k_bytes / 1460);
  // A machine busy enough to starve the relay for longer than the retransmission timer gets
  // a few segments sent twice that were only late; an overflow left to the timers resends a
  // large share of the thousands that went through the four-packet channel.
  EXPECT_LE(relay->Resent(), relay->DataSegments() / 100)
      << "data went out twice: segments were lost and retransmitted";
  (*engine)->Close();
  relay.reset();
}

namespace {

// One connection of the stack to a peer the test plays by hand, packet by packet.
class HandPeer {
 public:
  static constexpr const char* Peer = "198.18.41.1";
  static constexpr const char* Own = "198.18.41.2";
  static constexpr uint32_t PeerIsn = 7000;
  static constexpr size_t Piece = 512;  // below the stack's default MSS: every segment is full

  HandPeer() {
    auto nif = userspace::Netif::Create(rt::IP::v4({198, 18, 41, 2}), 24, 1500);
    EXPECT_TRUE(nif.has_value());
    nif_ = std::move(*nif);
    nif_->SetSink(ch_, [](std::function<void()>) { return false; });
  }
  ~HandPeer() {
    stream_.reset();
    nif_->Shutdown();
  }

  // Dials the peer and answers the handshake; false when the stack did not play along.
  bool Connect() {
    auto dial = std::async(std::launch::async, [this] {
      return userspace::DialTcp(*nif_, rt::Context::background().with_timeout(10s).first, rt::IP::v4({198, 18, 41, 1}), 80);
    });
    auto syn = Sent(5s);
    if (syn.size() != 1) return false;
    port_ = syn[0].Sport;
    own_next_ = syn[0].Seq + 1;
    Inject({Segment(PeerIsn, 0x12, 0)});  // SYN+ACK
    auto s = dial.get();
    if (!s) return false;
    stream_ = std::move(*s);
    return Sent().size() == 1;  // the handshake's last ACK
  }

  // The peer's data segment number i (counted from 0) of Piece bytes.
  testsupport::Bytes Data(uint32_t i) const { return Segment(PeerIsn + 1 + i * Piece, 0x18, Piece, i); }

  void Inject(const std::vector<testsupport::Bytes>& pkts) {
    std::vector<device::Packet> batch(pkts.begin(), pkts.end());
    nif_->Inject(batch);
  }

  // What the stack has sent so far: what it sends in answer to a batch is in the channel
  // before Inject returns; what it sends from its timers or another thread, `wait` bounds.
  std::vector<testsupport::Seen> Sent(rt::Duration wait = {}) {
    std::vector<device::Packet> out;
    if (wait > rt::Duration{}) (void)ch_->TunnelSide().ReadPackets(rt::Context::background().with_timeout(wait).first, out, 1000);
    auto [done, cancel] = rt::Context::background().with_cancel();
    cancel();
    (void)ch_->TunnelSide().ReadPackets(done, out, 1000);
    std::vector<testsupport::Seen> seen;
    for (auto& p : out)
      if (auto s = testsupport::Parse(p); s && s->Proto == 6) seen.push_back(*s);
    return seen;
  }

  // The acknowledgement the peer's first i data segments earn.
  static uint32_t AckAfter(uint32_t i) { return PeerIsn + 1 + i * Piece; }
  rt::Stream& Stream() { return *stream_; }
  userspace::Netif& Nif() { return *nif_; }

 private:
  testsupport::Bytes Segment(uint32_t seq, uint8_t flags, size_t len, uint32_t fill = 0) const {
    return testsupport::TcpPacket(Peer, 80, Own, port_, seq, own_next_, flags, 65535,
                                  testsupport::Bytes(len, static_cast<uint8_t>('a' + fill % 26)));
  }

  std::shared_ptr<device::Channel> ch_ = std::make_shared<device::Channel>();
  std::unique_ptr<userspace::Netif> nif_;
  std::unique_ptr<userspace::LwipStream> stream_;
  uint16_t port_ = 0;
  uint32_t own_next_ = 0;
};

bool PureAck(const testsupport::Seen& s) { return s.TcpFlags == 0x10 && s.Payload == 0; }

}  // namespace

// A batch of segments in order makes the stack acknowledge every one of them (or every
// second); only the last acknowledgement says anything new, so only it may leave. Segments
// beyond a gap each earn a duplicate acknowledgement, which the peer counts to retransmit
// fast, so every duplicate has to leave.
TEST(StackOutput, ABatchIsAcknowledgedOnceAndEveryDuplicateLeaves) {
  HandPeer peer;
  ASSERT_TRUE(peer.Connect());

  peer.Inject({peer.Data(0), peer.Data(1), peer.Data(2), peer.Data(3), peer.Data(4), peer.Data(5), peer.Data(6),
               peer.Data(7)});
  auto sent = peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(PureAck(sent[0]));
  EXPECT_EQ(sent[0].Ack, HandPeer::AckAfter(8));
  EXPECT_GT(peer.Nif().OutboundSuperseded(), 0u);

  // Segment 8 is missing: 9, 10 and 11 each get the same acknowledgement of 8 segments.
  peer.Inject({peer.Data(9), peer.Data(10), peer.Data(11)});
  sent = peer.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (auto& s : sent) {
    EXPECT_TRUE(PureAck(s));
    EXPECT_EQ(s.Ack, HandPeer::AckAfter(8));
  }
  // The gap filled: one acknowledgement of everything (at once or from the delayed-ACK timer).
  peer.Inject({peer.Data(8)});
  sent = peer.Sent(2s);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Ack, HandPeer::AckAfter(12));

  // Nothing was lost on the way to the reader.
  std::vector<uint8_t> got(12 * HandPeer::Piece);
  ASSERT_TRUE(rt::read_full(peer.Stream(), got));
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], 'a' + i / HandPeer::Piece % 26) << "byte " << i;
}

// The inbound drain runs as one batch: the segments going in, then the read they wake. What
// the stack says meanwhile leaves when the batch ends, and the reader's window update takes
// the place of the data's acknowledgement instead of following it as a packet of its own.
TEST(StackOutput, ABatchOfInputAndReadsLeavesAsOneAcknowledgementAtItsEnd) {
  HandPeer peer;
  ASSERT_TRUE(peer.Connect());
  constexpr uint32_t k_segments = 16;  // more than the stack's threshold for a window update
  std::vector<testsupport::Bytes> data;
  for (uint32_t i = 0; i < k_segments; i++) data.push_back(peer.Data(i));

  // Without a batch: the acknowledgement, and then the update once the reader caught up.
  peer.Inject(data);
  auto sent = peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const uint16_t shrunk = sent[0].Window;
  std::vector<uint8_t> got(k_segments * HandPeer::Piece);
  ASSERT_TRUE(rt::read_full(peer.Stream(), got));
  sent = peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const uint16_t full = sent[0].Window;
  ASSERT_GT(full, shrunk);

  {
    userspace::OutputBatch batch;
    data.clear();
    for (uint32_t i = k_segments; i < 2 * k_segments; i++) data.push_back(peer.Data(i));
    peer.Inject(data);
    EXPECT_TRUE(peer.Sent().empty()) << "output left before the batch ended";
    ASSERT_TRUE(rt::read_full(peer.Stream(), got));
    EXPECT_TRUE(peer.Sent().empty());
  }
  sent = peer.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(PureAck(sent[0]));
  EXPECT_EQ(sent[0].Ack, HandPeer::AckAfter(2 * k_segments));
  EXPECT_EQ(sent[0].Window, full);
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], 'a' + (k_segments + i / HandPeer::Piece) % 26) << "byte " << i;
}
