#pragma once
// The gateway's end of the DPTech UDP path for tests that run the real tunnel: it answers
// every synchronisation on port 1701 and exchanges protected datagrams on its data port.
// Bind it inside a network namespace of the test's own (its ports are fixed).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dptech/sslvpn/datagram.hpp"
#include "pkg/rt/udp.hpp"

namespace testsupport {

class DPTechUdpPeer {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr uint16_t DataPort = 4500;

  // `ack` answers each synchronisation; an empty one leaves them unanswered.
  explicit DPTechUdpPeer(std::string ack = "RECV", const std::string& host = "127.0.0.1") : ack_(std::move(ack)) {
    sync_ = std::move(*rt::UdpSocket::bind(host + ":1701"));
    data_ = std::move(*rt::UdpSocket::bind(host + ":" + std::to_string(DataPort)));
    sync_task_ = std::jthread([this] {
      uint8_t buf[2048];
      rt::UdpAddress from;
      while (auto n = sync_->read(buf, &from)) {
        {
          std::lock_guard lk(mu_);
          syncs_.emplace_back(buf, buf + *n);
          sync_from_ = from;
        }
        if (!ack_.empty()) (void)sync_->write_to(rt::CBytes(reinterpret_cast<const uint8_t*>(ack_.data()), ack_.size()), from);
      }
    });
  }
  ~DPTechUdpPeer() {
    sync_->close();
    data_->close();
  }
  DPTechUdpPeer(const DPTechUdpPeer&) = delete;
  DPTechUdpPeer& operator=(const DPTechUdpPeer&) = delete;

  // The client's outbound SA is the gateway's inbound one and the other way round.
  void Keys(const dptech::sslvpn::SAEntry& client_out, const dptech::sslvpn::SAEntry& client_in) {
    open_ = std::move(*dptech::sslvpn::InboundProtection::Create(client_out));
    seal_ = std::move(*dptech::sslvpn::OutboundProtection::Create(client_in));
  }
  // The next datagram on the data port (empty after 5 s) and where it came from.
  Bytes Receive(rt::UdpAddress* from = nullptr) {
    data_->set_read_deadline(rt::Clock::now() + std::chrono::seconds(5));
    uint8_t buf[4096];
    auto n = data_->read(buf, from);
    return n ? Bytes(buf, buf + *n) : Bytes{};
  }
  std::optional<Bytes> Open(Bytes d) {
    auto p = open_->Accept(d);
    return p ? std::optional<Bytes>(Bytes(p->begin(), p->end())) : std::nullopt;
  }
  Bytes Seal(uint32_t seq, const Bytes& pkt) {
    Bytes out;
    (void)seal_->Protect(seq, pkt, out);
    return out;
  }
  void Send(const Bytes& d, const rt::UdpAddress& to) { (void)data_->write_to(d, to); }
  // Where the last synchronisation came from: the tunnel's socket, which data goes to.
  rt::UdpAddress SyncFrom() {
    std::lock_guard lk(mu_);
    return sync_from_;
  }
  // The synchronisation datagrams received so far.
  std::vector<Bytes> Syncs() {
    std::lock_guard lk(mu_);
    return syncs_;
  }

 private:
  std::string ack_;
  std::unique_ptr<rt::UdpSocket> sync_, data_;
  std::mutex mu_;
  std::vector<Bytes> syncs_;
  rt::UdpAddress sync_from_;
  std::unique_ptr<dptech::sslvpn::InboundProtection> open_;
  std::unique_ptr<dptech::sslvpn::OutboundProtection> seal_;
  std::jthread sync_task_;
};

}  // namespace testsupport
