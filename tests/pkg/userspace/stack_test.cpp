// The stack's way out to the link: bursts larger than the channel are held back by the
// stack's TCP and sent as soon as there is room, never lost and left to a retransmission.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <thread>

#include "pkg/rt/net.hpp"
#include "pkg/userspace/engine.hpp"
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
  EXPECT_EQ(relay->Resent(), 0u) << "data went out twice: a segment was lost and retransmitted";
  (*engine)->Close();
  relay.reset();
}
