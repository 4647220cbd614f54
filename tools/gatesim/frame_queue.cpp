/*
 * Runs FrameQueue's sending side. Flush swaps the pending frames into wbuf_ and writes them in one
 * call under wmu_. WriteLoop waits on cv_ until frames are pending, a stall ends, a close has gone
 * out, or End is called, and the counters are read under mu_.
 */
#include "tools/gatesim/frame_queue.hpp"

namespace tools::gatesim {

namespace {
// How long WriteLoop waits after the close frame went out before it closes the stream itself.
constexpr auto CloseLinger = std::chrono::seconds(2);
}  // namespace

void FrameQueue::Stall(rt::Duration d) {
  std::lock_guard lk(mu_);
  stall_until_ = rt::Clock::now() + d;
  // Wakes WriteLoop so that it measures its wait against the new deadline.
  cv_.notify_all();
}

bool FrameQueue::StalledNow() {
  std::lock_guard lk(mu_);
  return rt::Clock::now() < stall_until_;
}

void FrameQueue::SetReaderBusy(bool busy) {
  std::lock_guard lk(mu_);
  reader_busy_ = busy;
}

bool FrameQueue::Flush() {
  std::lock_guard wl(wmu_);
  bool with_close = false;
  {
    std::lock_guard lk(mu_);
    // Returning true sends nothing but reports no failure, so a stalled or ending queue does not
    // end the reader.
    if (pending_.empty() || ending_ || rt::Clock::now() < stall_until_) return true;
    wbuf_.clear();
    wbuf_.swap(pending_);
    // Decided before the write: only a close frame queued before this swap is in this batch.
    with_close = close_queued_ && !close_sent_;
  }
  // Written outside mu_ so that Queue can keep appending during a slow write; wmu_ keeps the
  // batches in order on the wire.
  auto w = stream_.write(rt::CBytes(wbuf_));
  if (with_close) {
    std::lock_guard lk(mu_);
    close_sent_ = true;
    cv_.notify_all();
  }
  return w.has_value();
}

void FrameQueue::WriteLoop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (ending_) return;
        if (close_sent_) break;
        auto now = rt::Clock::now();
        if (now < stall_until_) {
          cv_.wait_until(lk, stall_until_);
          continue;
        }
        // While the reader is busy it flushes for itself, so the writer takes over only once the
        // reader is idle or a close frame waits.
        if (!pending_.empty() && (!reader_busy_ || close_queued_)) break;
        cv_.wait(lk);
      }
      if (close_sent_) {
        // Give the client a moment to read the close frame and hang up itself.
        cv_.wait_for(lk, CloseLinger, [&] { return ending_; });
        lk.unlock();
        stream_.close();
        return;
      }
    }
    if (!Flush()) {
      stream_.close();
      return;
    }
  }
}

void FrameQueue::SetReason(const std::string& why) {
  std::lock_guard lk(mu_);
  reason_ = why;
}

std::string FrameQueue::End(const std::string& otherwise) {
  std::lock_guard lk(mu_);
  ending_ = true;
  cv_.notify_all();
  return reason_.empty() ? otherwise : reason_;
}

uint64_t FrameQueue::Dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

uint64_t FrameQueue::TxPackets() {
  std::lock_guard lk(mu_);
  return tx_packets_;
}

}  // namespace tools::gatesim
