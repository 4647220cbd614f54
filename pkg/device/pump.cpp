#include "pkg/device/pump.hpp"

#include <pthread.h>

#include <algorithm>

namespace device {

namespace {

constexpr size_t DefaultMaxPacket = 65535;
constexpr size_t DefaultQueue = 256;
// How often a run looks at its silence rule: a fraction of the limit, within bounds.
rt::Duration SilenceStep(rt::Duration limit) {
  return std::clamp<rt::Duration>(limit / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

}  // namespace

Pump::Pump(const rt::Context& ctx, PacketDevice& dev, PumpOptions opts)
    : dev_(dev),
      logf_(std::move(opts.Logf)),
      own_(ctx.with_cancel()),
      max_packet_(opts.MaxPacket ? opts.MaxPacket : DefaultMaxPacket),
      queue_cap_(opts.QueueCap ? opts.QueueCap : DefaultQueue),
      counters_(opts.Counters ? std::move(opts.Counters) : std::make_shared<device::Counters>()) {
  reader_ = std::jthread([this, name = opts.ThreadName] {
    pthread_setname_np(pthread_self(), name);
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
    if (p.size() > max_packet_) p.resize(max_packet_);
  const bool hold_back = dev_.HoldsBack();
  std::unique_lock lk(tx_mu_);
  // Packets leave in the order they were read: a run's first flush may still be writing.
  tx_cv_.wait(lk, [&] { return !writing_ || own_.first.done(); });
  // A closed pump takes nothing more.
  if (own_.first.done()) return;
  if (run_) {
    writing_ = true;
    WriteToLink(lk, *run_, batch);
    writing_ = false;
    tx_cv_.notify_all();
    return;
  }
  for (auto& p : batch) Enqueue(std::move(p), hold_back);
}

void Pump::Enqueue(Packet p, bool hold_back) {
  if (hold_back || queue_.size() < queue_cap_) {
    queue_.push_back(std::move(p));
    return;
  }
  counters_->Dropped(1);
  rt::logf(logf_, "pump: tx queue full, dropping {}-byte packet", p.size());
}

void Pump::WriteToLink(std::unique_lock<std::mutex>& lk, RunState& rs, std::vector<Packet>& pkts) {
  size_t at = 0;
  while (at < pkts.size()) {
    size_t end = at, bytes = 0;
    while (end < pkts.size() && end - at < MaxBatchPackets && (end == at || bytes + pkts[end].size() <= MaxBatchBytes))
      bytes += pkts[end++].size();
    auto chunk = std::span<const Packet>(pkts).subspan(at, end - at);
    lk.unlock();
    auto w = rs.Carrier->WritePackets(chunk);
    lk.lock();
    const size_t sent = w ? chunk.size() : SentBefore(w.error());
    size_t sent_bytes = 0;
    for (size_t i = 0; i < sent; i++) sent_bytes += chunk[i].size();
    counters_->Sent(sent, sent_bytes);
    if (sent && rs.Unanswered <= counters_->LastHeard()) rs.Unanswered = rt::Clock::now();
    if (!w) {
      // Unsent packets go first on the next run, as if they had stayed queued.
      for (size_t i = pkts.size(); i > at + sent + 1; i--) queue_.push_front(std::move(pkts[i - 1]));
      if (!rs.TxErr) rs.TxErr = rt::wrap(w.error(), "pump: tx");
      rs.Cancel();
      if (run_ == &rs) run_ = nullptr;
      return;
    }
    at = end;
    // The run ended while this write was out: the rest waits for the next one.
    if (run_ != &rs) {
      for (size_t i = pkts.size(); i > at; i--) queue_.push_front(std::move(pkts[i - 1]));
      return;
    }
  }
}

void Pump::WatchSilence(const rt::Context& run_ctx, Silence silence, RunState& rs, rt::Error& why) {
  const auto step = SilenceStep(silence.Limit);
  const auto start = rt::Clock::now();
  while (!run_ctx.wait_for(step)) {
    const auto now = rt::Clock::now();
    const auto heard = counters_->LastHeard();
    // Silence counts from the last thing heard, or with WhileSending from the first packet
    // sent since then; never from before the run.
    auto since = std::max(heard, start);
    if (silence.WhileSending) {
      rt::TimePoint owed;
      {
        std::lock_guard lk(tx_mu_);
        owed = rs.Unanswered;
      }
      // Nothing owed: we have sent nothing since the gateway last spoke.
      if (owed <= heard) continue;
      since = std::max(owed, start);
    }
    if (now - since < silence.Limit) continue;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(silence.Limit).count();
    why = rt::Error::typed(Silent{silence.Limit}, fmt::format("no answer from the gateway for {}s", secs));
    rs.Cancel();
    return;
  }
}

rt::Result<> Pump::Run(const rt::Context& ctx, Link& link, const ControlFunc& on_control, Silence silence) {
  auto [run_ctx, run_cancel] = ctx.with_cancel();
  // Linked to the pump's own end too, so that closing the pump ends its runs.
  auto pump_end = own_.first.on_cancel(run_cancel);
  // A cancel closes the link before anything else: that is what wakes a read or write
  // blocked in it, and it takes no lock a writer could be holding.
  auto closer = run_ctx.on_cancel([&link] { link.Close(); });
  RunState rs{&link, run_cancel, {}, {}};
  {
    std::unique_lock lk(tx_mu_);
    tx_cv_.wait(lk, [&] { return !writing_ || own_.first.done(); });
    if (!own_.first.done() && !run_ctx.done()) {
      run_ = &rs;
      // What waited for a link goes out before anything read from now on.
      std::vector<Packet> waiting(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      if (!waiting.empty()) {
        writing_ = true;
        WriteToLink(lk, rs, waiting);
        writing_ = false;
      }
    }
    tx_cv_.notify_all();
  }

  rt::Error silent;
  std::jthread watch;
  if (silence.Limit > rt::Duration::zero())
    watch = std::jthread([&, c = run_ctx] {
      pthread_setname_np(pthread_self(), "tw-pump-quiet");
      WatchSilence(c, silence, rs, silent);
    });

  rt::Error result;
  // Packet frames that have arrived together go to the device as one batch, straight from
  // the link's buffer, so that its reader wakes once for them and a TUN device takes them
  // without a copy.
  std::vector<FrameView> frames;
  std::vector<PacketView> rx;
  auto deliver = [&]() -> rt::Error {
    if (rx.empty()) return {};
    size_t bytes = 0;
    for (auto p : rx) bytes += p.size();
    const size_t n = rx.size();
    auto w = dev_.WritePacketViews(rx);
    rx.clear();
    if (!w) return rt::wrap(w.error(), "pump: rx");
    counters_->Received(n, bytes);
    return {};
  };
  try {
    while (!result && !run_ctx.done()) {
      if (auto err = link.ReadFrames(frames, MaxRxBatchPackets)) {
        result = err;
        break;
      }
      counters_->Heard();
      for (const auto& f : frames) {
        if (f.Kind == FrameKind::Packet) {
          if (!f.Payload.empty()) rx.push_back(f.Payload);
          continue;
        }
        // Whatever the gateway says comes after the packets it sent before.
        if (auto err = deliver()) {
          result = err;
          break;
        }
        if (on_control)
          if (auto err = on_control(f)) {
            result = err;
            break;
          }
      }
      if (result) break;
      result = deliver();
    }
  } catch (const std::exception& e) {
    result = rt::errorf("pump: internal error: {}", e.what());
  }

  run_cancel();
  if (watch.joinable()) watch.join();
  {
    // Waits for a write in progress: the link must not be used once Run returns. The
    // cancel above closed it, so that write ends soon.
    std::unique_lock lk(tx_mu_);
    if (run_ == &rs) run_ = nullptr;
    tx_cv_.wait(lk, [&] { return !writing_; });
    if (rs.TxErr && (!result || run_ctx.done())) result = rs.TxErr;
  }
  link.Close();
  if (ctx.done() || own_.first.done()) return {};
  if (silent) return rt::fail(silent);
  if (!result) return {};
  return rt::fail(result);
}

void Pump::Close() {
  own_.second();
  std::unique_lock lk(reader_mu_);
  if (!reader_cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return reader_done_; })) {
    lk.unlock();
    rt::logf(logf_, "pump: device reader did not stop promptly");
  }
}

}  // namespace device
