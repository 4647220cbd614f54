#include "vone/tunnel/pump.hpp"

#include <pthread.h>

#include <mutex>
#include <thread>
#include <vector>

#include "vone/tunnel/server_error.hpp"

namespace vone::tunnel {

namespace {

void Count(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

// Device to tunnel: one read of up to a batch of packets, one write of their frames.
rt::Error DeviceToTunnel(const rt::Context& ctx, Conn& conn, device::PacketDevice& dev, size_t mtu, Counters* counters) {
  std::vector<device::Packet> batch;
  std::vector<uint8_t> out;
  size_t pkts = 0, bytes = 0;
  auto flush = [&]() -> rt::Error {
    if (out.empty()) return {};
    auto w = conn.WriteFrames(out);
    out.clear();
    if (!w) return w.error();
    if (counters) {
      Count(counters->TxPackets, pkts);
      Count(counters->TxBytes, bytes);
    }
    pkts = bytes = 0;
    return {};
  };
  for (;;) {
    batch.clear();
    auto n = dev.ReadPackets(ctx, batch, MaxBatchPackets);
    if (!n) return ctx.done() ? ctx.err() : n.error();
    for (auto& p : batch) {
      if (p.empty()) continue;
      // As a read into an MTU-sized buffer would.
      if (p.size() > mtu) p.resize(mtu);
      if (auto a = AppendFrame(out, TypeData, p); !a) return a.error();
      pkts++;
      bytes += p.size();
      if (out.size() >= MaxBatchBytes)
        if (auto e = flush()) return ctx.done() ? ctx.err() : e;
    }
    if (auto e = flush()) return ctx.done() ? ctx.err() : e;
    if (ctx.done()) return ctx.err();
  }
}

// Tunnel to device: data frames that are already here go to the device together.
rt::Error TunnelToDevice(const rt::Context& ctx, Conn& conn, device::PacketDevice& dev, Counters* counters) {
  std::vector<device::Packet> rx;
  size_t bytes = 0;
  auto deliver = [&]() -> rt::Error {
    if (rx.empty()) return {};
    const size_t n = rx.size();
    auto w = dev.WritePackets(rx);
    rx.clear();
    if (!w) return w.error();
    if (counters) {
      Count(counters->RxPackets, n);
      Count(counters->RxBytes, bytes);
    }
    bytes = 0;
    return {};
  };
  for (;;) {
    auto f = conn.ReadFrame();
    if (!f) {
      // What arrived before the failure still reaches the device.
      (void)deliver();
      return ctx.done() ? ctx.err() : f.error();
    }
    const uint32_t type = f->Header.Type;
    if (type == TypeData) {
      if (!f->Payload.empty()) {
        bytes += f->Payload.size();
        rx.push_back(std::move(f->Payload));
      }
    } else if (type == TypeError) {
      (void)deliver();
      return ServerErrorFromPayload(f->Payload);
    } else {
      rt::logf(conn.Log(), "tunnel: ignoring control frame type {} ({} bytes)", type, HeaderSize + f->Payload.size());
    }
    if (!rx.empty() && (rx.size() >= MaxBatchPackets || !conn.FrameBuffered() || ctx.done()))
      if (auto e = deliver()) return ctx.done() ? ctx.err() : e;
    if (ctx.done()) return ctx.err();
  }
}

}  // namespace

rt::Error Pump(const rt::Context& ctx, Conn& conn, device::PacketDevice& dev, int mtu, Counters* counters) {
  const size_t limit = static_cast<size_t>(mtu > 0 ? mtu : DefaultMTU);
  auto [child, cancel] = ctx.with_cancel();
  std::mutex mu;
  rt::Error result;
  bool have = false;
  // The first task to end decides the result and ends the other.
  auto finish = [&](rt::Error e) {
    {
      std::lock_guard lk(mu);
      if (!have) result = std::move(e);
      have = true;
    }
    cancel();
  };
  {
    // Closing the transport is what wakes a read or write blocked in it.
    auto reg = child.on_cancel([&conn] { conn.Close(); });
    std::jthread tx([&] {
      pthread_setname_np(pthread_self(), "tw-vone-tx");
      finish(DeviceToTunnel(child, conn, dev, limit, counters));
    });
    finish(TunnelToDevice(child, conn, dev, counters));
    // A device that does not hear the context is woken by closing it.
    dev.Close();
  }
  conn.Close();
  std::lock_guard lk(mu);
  return result;
}

}  // namespace vone::tunnel
