#pragma once
// The gateway-to-client half of one open tunnel, whatever its family's framing.
//
// Frames for the client collect in a pending buffer and leave in batches, one write each.
// Most of them are made while the tunnel's own reader hands the client's packets to the
// backend (an ACK releases the next segments of a download), so the reader sends them itself
// before it reads again, without a thread hop; the writer task sends what turns up while the
// reader waits (timers, fault commands, other senders).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/rt/stream.hpp"

namespace tools::gatesim {

class FrameQueue {
 public:
  enum class Kind {
    Packet,   // an IP packet: dropped when the client is too far behind
    Control,  // always goes
    Close,    // the last frame: the gateway hangs up soon after it went out
  };
  static constexpr size_t MaxPending = 4 * 1024 * 1024;  // framed bytes waiting for one client

  explicit FrameQueue(rt::Stream& s) : stream_(s) {}

  // Appends one frame: `frame(out)` appends it to `out` and returns false (leaving `out` as it
  // was) when the payload cannot be carried. False when the frame was not queued.
  template <class Framer>
  bool Queue(Kind kind, size_t payload_size, Framer&& frame) {
    std::lock_guard lk(mu_);
    if (ending_ || close_queued_) return false;
    if (kind == Kind::Packet && pending_.size() + payload_size > MaxPending) {
      dropped_++;
      return false;
    }
    bool was_empty = pending_.empty();
    // Frames collect back to back, so that many of them leave in one write.
    if (!frame(pending_)) return false;
    if (kind == Kind::Close) close_queued_ = true;
    if (kind == Kind::Packet) tx_packets_++;
    if ((was_empty && !reader_busy_) || kind != Kind::Packet) cv_.notify_all();
    return true;
  }

  // Neither the writer nor a flushing reader sends anything for `d`.
  void Stall(rt::Duration d);
  bool StalledNow();
  // While busy, the reader promises to flush before it waits for the client again.
  void SetReaderBusy(bool busy);
  // Sends what is pending (unless stalled); false when the write failed.
  bool Flush();
  // The writer task: runs until End(), or closes the stream after a close frame went out (or
  // a write failed).
  void WriteLoop();
  // Why the gateway ended the tunnel, for the closing event; the last one given counts.
  void SetReason(const std::string& why);
  // Stops the writer task; returns the reason set, or `otherwise`.
  std::string End(const std::string& otherwise);

  uint64_t Dropped();
  uint64_t TxPackets();
  std::atomic<uint64_t> RxPackets{0};  // counted by the reader

 private:
  rt::Stream& stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;  // whole frames not yet sent
  bool reader_busy_ = false;      // the reader will flush before it waits again
  bool ending_ = false;           // the reader is done: the writer stops
  bool close_queued_ = false;     // a close frame is queued...
  bool close_sent_ = false;       // ...and went out: hang up soon
  rt::TimePoint stall_until_{};
  std::string reason_;
  uint64_t dropped_ = 0;
  uint64_t tx_packets_ = 0;

  std::mutex wmu_;              // one batch on the wire at a time, in order
  std::vector<uint8_t> wbuf_;   // guarded by wmu_; swapped with pending_
};

}  // namespace tools::gatesim
