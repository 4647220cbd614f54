#include "h3c/svpn/pump/pump.hpp"

#include <pthread.h>

#include <algorithm>

#include "pkg/device/channel.hpp"

namespace h3c::svpn::pump {

rt::Result<Packet> Device::ReadOwned(std::span<uint8_t> scratch) {
  auto n = Read(scratch);
  if (!n) return rt::fail(n.error());
  return Packet(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
}

rt::Result<size_t> Device::WriteOwned(Packet pkt) { return Write(pkt); }

bool Device::DeliverTo(std::function<void(Packet)>) { return false; }

rt::Result<size_t> ChannelDevice::Read(std::span<uint8_t> buf) { return ch_.Read(buf); }
rt::Result<size_t> ChannelDevice::Write(std::span<const uint8_t> pkt) { return ch_.Write(pkt); }
rt::Error ChannelDevice::Close() {
  ch_.Close();
  return {};
}

rt::Result<Packet> ChannelDevice::ReadOwned(std::span<uint8_t> scratch) {
  auto p = ch_.ReadOwned();
  // Keep the cut-to-buffer rule of Read.
  if (p && p->size() > scratch.size()) p->resize(scratch.size());
  return p;
}

bool ChannelDevice::DeliverTo(std::function<void(Packet)> fn) {
  ch_.SetOutboundHandler(std::move(fn));
  return true;
}

rt::Result<size_t> ChannelDevice::WriteOwned(Packet pkt) {
  size_t n = pkt.size();
  if (auto r = ch_.WriteOwned(std::move(pkt)); !r) return rt::fail(r.error());
  return n;
}

std::unique_ptr<Pump> Pump::New(const rt::Context& ctx, Device& dev, int readBuf, int queueCap, ControlFunc onControl,
                                rt::Logf logf) {
  return std::make_unique<Pump>(ctx, dev, readBuf, queueCap, std::move(onControl), std::move(logf));
}

Pump::Pump(const rt::Context& ctx, Device& dev, int readBuf, int queueCap, ControlFunc onControl, rt::Logf logf)
    : dev_(dev),
      logf_(std::move(logf)),
      onControl_(std::move(onControl)),
      own_(ctx.with_cancel()),
      packets_(static_cast<size_t>(queueCap > 0 ? queueCap : DefaultQueue)),
      bufSize_(static_cast<size_t>(readBuf > 0 ? readBuf : DefaultReadBuffer)) {
  // A device that hands packets over itself (the in-memory channel) needs no reader task:
  // its writer queues them here directly.
  // Once the pump's context has ended nothing more is taken, as the reader would stop.
  if (dev_.DeliverTo([this](Packet p) {
        if (!own_.first.done()) queuePacket(std::move(p));
      })) {
    delivered_ = true;
    readerDone_ = true;
    return;
  }
  reader_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "tw-pump-dev");
    readLoop(bufSize_);
  });
}

Pump::~Pump() {
  own_.second();
  if (delivered_) {
    dev_.DeliverTo(nullptr);
    return;
  }
  {
    std::unique_lock lk(rmu_);
    if (!readerDone_ && !rcv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return readerDone_; })) {
      lk.unlock();
      // Only closing the device ends a read that blocks in it.
      dev_.Close();
    }
  }
  reader_.join();
}

void Pump::readLoop(size_t bufSize) {
  const rt::Context& ctx = own_.first;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto pkt = dev_.ReadOwned(buf);
    if (!pkt) {
      if (!ctx.done() && !rt::is(pkt.error(), rt::ErrEOF)) rt::logf(logf_, "pump: device read: {}", pkt.error());
      break;
    }
    queuePacket(std::move(*pkt));
    if (ctx.done()) break;
  }
  {
    std::lock_guard lk(rmu_);
    readerDone_ = true;
  }
  rcv_.notify_all();
}

void Pump::queuePacket(Packet p) {
  if (p.empty()) return;
  if (p.size() > bufSize_) p.resize(bufSize_);  // the reader's buffer bounds a packet
  size_t n = p.size();
  // Never wait for the tunnel: a slow or absent tunnel costs packets, not a stalled device.
  if (!packets_.try_send(std::move(p))) rt::logf(logf_, "pump: tx queue full, dropping {}-byte packet", n);
}

std::pair<Stats, rt::Error> Pump::Run(const rt::Context& ctx, Tunnel& t) {
  auto [runCtx, runCancel] = ctx.with_cancel();
  Stats stats;
  std::mutex smu;
  rt::Chan<rt::Error> txErr(1);

  std::jthread tx([&, runCtx = runCtx, runCancel = runCancel] {
    pthread_setname_np(pthread_self(), "tw-pump-tx");
    // Wakes on the first of: a packet, the run ending, the pump closing.
    auto [waitCtx, waitCancel] = runCtx.with_cancel();
    auto reg = own_.first.on_cancel(waitCancel);
    std::vector<Packet> batch;
    for (;;) {
      // Packets a failed write left unsent go first, as if they had stayed queued.
      batch.swap(carry_);
      carry_.clear();
      if (batch.empty()) {
        auto pkt = packets_.recv(waitCtx);
        if (!pkt) return;
        batch.push_back(std::move(*pkt));
      } else if (waitCtx.done()) {
        carry_.swap(batch);
        return;
      }
      // What queued up meanwhile (a burst of acknowledgements, say) goes out with it.
      size_t bytes = 0;
      for (auto& p : batch) bytes += p.size();
      while (batch.size() < MaxBatchPackets && bytes < MaxBatchBytes) {
        auto more = packets_.try_recv();
        if (!more) break;
        bytes += more->size();
        batch.push_back(std::move(*more));
      }
      auto [sent, err] = t.WritePackets(batch);
      {
        std::lock_guard lk(smu);
        stats.TxPackets += sent;
        for (size_t i = 0; i < sent; i++) stats.TxBytes += batch[i].size();
      }
      if (err) {
        // The packet that failed is lost, as a single write's would be; the rest wait.
        for (size_t i = sent + 1; i < batch.size(); i++) carry_.push_back(std::move(batch[i]));
        txErr.try_send(rt::wrap(err, "pump: tx"));
        runCancel();
        return;
      }
      batch.clear();
    }
  });

  rt::Error result;
  for (;;) {
    auto f = t.ReadFrame();
    if (!f) {
      result = f.error();
      break;
    }
    const frame::Header& h = f->header;
    if (h.Type == frame::TypePacket) {
      size_t n = f->payload.size();
      if (auto w = dev_.WriteOwned(std::move(f->payload)); !w) {
        result = rt::wrap(w.error(), "pump: rx");
        break;
      }
      std::lock_guard lk(smu);
      stats.RxPackets++;
      stats.RxBytes += n;
    } else if (h.Type == frame::TypeClose) {
      rt::logf(logf_, "pump: server closed the connection");
      result = rt::ErrEOF;
      break;
    } else if (onControl_) {
      onControl_(h, f->payload);
    } else {
      rt::logf(logf_, "pump: ignoring frame type={} sub={} len={}", h.Type, h.Subtype, h.Length);
    }
    if (runCtx.done()) break;
  }

  runCancel();
  tx.join();
  if (!result) {
    if (auto e = txErr.try_recv()) result = *e;
  }
  Stats out;
  {
    std::lock_guard lk(smu);
    out = stats;
  }
  if (ctx.done() || own_.first.done()) return {out, {}};
  return {out, result};
}

void Pump::Close() {
  own_.second();
  if (delivered_) {
    dev_.DeliverTo(nullptr);
    return;
  }
  std::unique_lock lk(rmu_);
  if (!rcv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return readerDone_; })) {
    lk.unlock();
    rt::logf(logf_, "pump: device reader did not stop promptly");
  }
}

}  // namespace h3c::svpn::pump
