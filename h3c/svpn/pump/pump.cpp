#include "h3c/svpn/pump/pump.hpp"

#include <pthread.h>

#include <algorithm>

namespace h3c::svpn::pump {

std::unique_ptr<Pump> Pump::New(const rt::Context& ctx, device::PacketDevice& dev, int read_buf, int queue_cap,
                                ControlFunc on_control, rt::Logf logf) {
  return std::make_unique<Pump>(ctx, dev, read_buf, queue_cap, std::move(on_control), std::move(logf));
}

Pump::Pump(const rt::Context& ctx, device::PacketDevice& dev, int read_buf, int queue_cap, ControlFunc on_control,
           rt::Logf logf)
    : dev_(dev),
      logf_(std::move(logf)),
      on_control_(std::move(on_control)),
      own_(ctx.with_cancel()),
      buf_size_(static_cast<size_t>(read_buf > 0 ? read_buf : DefaultReadBuffer)),
      queue_cap_(static_cast<size_t>(queue_cap > 0 ? queue_cap : DefaultQueue)) {
  reader_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "tw-pump-dev");
    ReadLoop();
  });
}

Pump::~Pump() {
  own_.second();
  {
    std::unique_lock lk(reader_mu_);
    if (!reader_done_ && !reader_cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return reader_done_; })) {
      lk.unlock();
      // Only closing the device ends a read that blocks in it.
      dev_.Close();
    }
  }
  reader_.join();
}

void Pump::ReadLoop() {
  const rt::Context& ctx = own_.first;
  auto wake = ctx.on_cancel([this] {
    { std::lock_guard lk(tx_mu_); }
    tx_cv_.notify_all();
  });
  std::vector<Packet> batch;
  for (;;) {
    batch.clear();
    const size_t max = dev_.HoldsBack() ? ReadRoom() : MaxBatchPackets;
    if (max == 0) break;
    auto n = dev_.ReadPackets(ctx, batch, max);
    if (!n) {
      if (!ctx.done() && !rt::is(n.error(), rt::ErrEOF)) rt::logf(logf_, "pump: device read: {}", n.error());
      break;
    }
    Transmit(batch);
    if (ctx.done()) break;
  }
  {
    std::lock_guard lk(reader_mu_);
    reader_done_ = true;
  }
  reader_cv_.notify_all();
}

size_t Pump::ReadRoom() {
  std::unique_lock lk(tx_mu_);
  tx_cv_.wait(lk, [&] { return own_.first.done() || run_ || queue_.size() < queue_cap_; });
  if (own_.first.done()) return 0;
  if (run_) return MaxBatchPackets;
  return std::min(MaxBatchPackets, queue_cap_ - queue_.size());
}

void Pump::Transmit(std::vector<Packet>& batch) {
  // The reader's buffer bounds a packet; an empty read carries nothing to send.
  std::erase_if(batch, [](const Packet& p) { return p.empty(); });
  for (auto& p : batch)
    if (p.size() > buf_size_) p.resize(buf_size_);
  const bool hold_back = dev_.HoldsBack();
  std::lock_guard lk(tx_mu_);
  // A closed pump takes nothing more.
  if (own_.first.done()) return;
  if (run_) {
    WriteToTunnel(batch);
    return;
  }
  for (auto& p : batch) Enqueue(std::move(p), hold_back);
}

void Pump::Enqueue(Packet p, bool hold_back) {
  if (hold_back || queue_.size() < queue_cap_) {
    queue_.push_back(std::move(p));
    return;
  }
  rt::logf(logf_, "pump: tx queue full, dropping {}-byte packet", p.size());
}

bool Pump::WriteToTunnel(std::span<Packet> pkts) {
  size_t at = 0;
  while (at < pkts.size()) {
    size_t end = at, bytes = 0;
    while (end < pkts.size() && end - at < MaxBatchPackets && (end == at || bytes + pkts[end].size() <= MaxBatchBytes))
      bytes += pkts[end++].size();
    auto chunk = pkts.subspan(at, end - at);
    auto w = run_->Tunnel->WritePackets(chunk);
    const size_t sent = w ? chunk.size() : frame::SentBefore(w.error());
    {
      size_t sent_bytes = 0;
      for (size_t i = 0; i < sent; i++) sent_bytes += chunk[i].size();
      std::lock_guard lk(run_->StatsMu);
      run_->Stats.TxPackets += sent;
      run_->Stats.TxBytes += sent_bytes;
      if (live_) {
        live_->TxPackets.fetch_add(sent, std::memory_order_relaxed);
        live_->TxBytes.fetch_add(sent_bytes, std::memory_order_relaxed);
      }
    }
    if (!w) {
      // Unsent packets go first on the next run, as if they had stayed queued.
      for (size_t i = pkts.size(); i > at + sent + 1; i--) queue_.push_front(std::move(pkts[i - 1]));
      run_->TxErr = rt::wrap(w.error(), "pump: tx");
      run_->Cancel();
      run_ = nullptr;
      return false;
    }
    at = end;
  }
  return true;
}

rt::Error FailedRun(const rt::Error& err, const Stats& moved) { return rt::Error::typed(moved, err.message(), err); }

Stats Moved(const rt::Result<Stats>& r) {
  if (r) return *r;
  auto* s = rt::as<Stats>(r.error());
  return s ? *s : Stats{};
}

rt::Result<Stats> Pump::Run(const rt::Context& ctx, Tunnel& t) {
  auto [run_ctx, run_cancel] = ctx.with_cancel();
  RunState rs{&t, run_cancel, {}, {}, {}};
  {
    std::lock_guard lk(tx_mu_);
    if (!own_.first.done()) {
      // What waited for a tunnel goes out before anything read from now on.
      run_ = &rs;
      tx_cv_.notify_all();
      std::vector<Packet> waiting(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      // A failure ends the run the same way as one of the reader's writes: the receive loop
      // sees the ended run after its next frame.
      WriteToTunnel(waiting);
    }
  }

  rt::Error result;
  // Packet frames that have arrived together go to the device as one batch, straight from
  // the tunnel's buffer, so that its reader wakes once for them and a TUN device takes them
  // without a copy.
  std::vector<frame::FrameView> frames;
  std::vector<device::PacketView> rx;
  auto deliver = [&]() -> rt::Error {
    if (rx.empty()) return {};
    size_t bytes = 0;
    for (auto p : rx) bytes += p.size();
    const size_t n = rx.size();
    auto w = dev_.WritePacketViews(rx);
    rx.clear();
    if (!w) return rt::wrap(w.error(), "pump: rx");
    std::lock_guard lk(rs.StatsMu);
    rs.Stats.RxPackets += n;
    rs.Stats.RxBytes += bytes;
    if (live_) {
      live_->RxPackets.fetch_add(n, std::memory_order_relaxed);
      live_->RxBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    return {};
  };
  while (!result) {
    if (auto err = t.ReadFrames(frames, MaxRxBatchPackets)) {
      result = err;
      break;
    }
    for (const auto& f : frames) {
      const frame::Header& h = f.Header;
      if (h.Type == frame::TypePacket) {
        rx.push_back(f.Payload);
        continue;
      }
      // Whatever the gateway says comes after the packets it sent before.
      if (auto err = deliver()) {
        result = err;
        break;
      }
      if (h.Type == frame::TypeClose) {
        rt::logf(logf_, "pump: server closed the connection");
        result = rt::ErrEOF;
        break;
      }
      if (on_control_)
        on_control_(h, f.Payload);
      else
        rt::logf(logf_, "pump: ignoring frame type={} sub={} len={}", h.Type, h.Subtype, h.Length);
    }
    if (result) break;
    if (auto err = deliver()) {
      result = err;
      break;
    }
    if (run_ctx.done()) break;
  }

  run_cancel();
  Stats out;
  {
    // Waits for a write in progress: the tunnel must not be used once Run returns.
    std::lock_guard lk(tx_mu_);
    if (run_ == &rs) run_ = nullptr;
    if (!result) result = rs.TxErr;
    std::lock_guard slk(rs.StatsMu);
    out = rs.Stats;
  }
  if (ctx.done() || own_.first.done() || !result) return out;
  return rt::fail(FailedRun(result, out));
}

void Pump::Close() {
  own_.second();
  std::unique_lock lk(reader_mu_);
  if (!reader_cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return reader_done_; })) {
    lk.unlock();
    rt::logf(logf_, "pump: device reader did not stop promptly");
  }
}

}  // namespace h3c::svpn::pump
