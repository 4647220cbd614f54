#pragma once
// A session's traffic counters: written by its pump as packets move, read from any thread
// at any time (the window asks once a second), never converted on the way.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pkg/rt/context.hpp"

namespace device {

// One reading of the counters.
struct Traffic {
  uint64_t TxPackets = 0;  // packets sent to the gateway
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;  // packets handed to the device
  uint64_t RxBytes = 0;
  uint64_t Drops = 0;  // packets lost on the way: a full queue, a refused datagram
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void Sent(size_t packets, size_t bytes) {
    tx_packets_.fetch_add(packets, std::memory_order_relaxed);
    tx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Received(size_t packets, size_t bytes) {
    rx_packets_.fetch_add(packets, std::memory_order_relaxed);
    rx_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Dropped(size_t packets) { drops_.fetch_add(packets, std::memory_order_relaxed); }
  // Anything at all came from the gateway (a packet, a control frame, an answer): the
  // receive-silence timer measures from the last of these.
  void Heard(rt::TimePoint at = rt::Clock::now()) {
    heard_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  rt::TimePoint LastHeard() const {
    return rt::TimePoint(rt::TimePoint::duration(heard_.load(std::memory_order_relaxed)));
  }

  Traffic Snapshot() const {
    return {tx_packets_.load(std::memory_order_relaxed), tx_bytes_.load(std::memory_order_relaxed),
            rx_packets_.load(std::memory_order_relaxed), rx_bytes_.load(std::memory_order_relaxed),
            drops_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> tx_packets_{0}, tx_bytes_{0}, rx_packets_{0}, rx_bytes_{0}, drops_{0};
  std::atomic<rt::TimePoint::duration::rep> heard_{rt::Clock::now().time_since_epoch().count()};
};

}  // namespace device
