#pragma once
// The data tunnel: IP packets to and from the gateway over one UDP socket, each in one
// protected datagram. In TUN mode the tunnel owns a kernel TUN interface and moves packets
// between it and the gateway on its own tasks; in userspace mode it has no interface and
// hands packets over through Packets() or straight into the engine's packet channel; either
// queue drops what does not fit rather than hold up the receive task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dptech/sslvpn/datagram.hpp"
#include "dptech/sslvpn/interface.hpp"
#include "dptech/sslvpn/sa.hpp"
#include "pkg/device/channel.hpp"
#include "pkg/device/counters.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/udp.hpp"
#include "pkg/tun/tun.hpp"

namespace dptech::sslvpn {

inline constexpr size_t InboundQueuePackets = 1000;
inline constexpr uint16_t SyncPort = 1701;
inline constexpr auto UdpKeepAliveInterval = std::chrono::seconds(10);

class Tunnel {
 public:
  // Opens the TUN interface when a name is given, binds the UDP socket (on local_port, 0 for
  // any) and runs the synchronisation with the gateway's host (a name or a literal; the data
  // port is the tunnel's own) with the session's cookie; ending ctx ends the wait for the
  // gateway's answer. The SAs come later, with RunLoops.
  static rt::Result<std::unique_ptr<Tunnel>> Start(const rt::Context& ctx, const std::string& host,
                                                   const std::string& cookie, const std::string& tun_name,
                                                   uint16_t local_port = 0);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Protects one IP packet and sends it to the gateway's data port (the outbound SA's
  // remote port). Fails before RunLoops.
  rt::Error SendRawPacket(std::span<const uint8_t> pkt);
  // Takes the SAs of the tunnel configuration and starts the keep-alive, receive and (TUN
  // mode) TUN reader tasks; once, and never after Close. A key the protection refuses fails
  // it, and nothing starts.
  rt::Error RunLoops(const SAEntry& outbound, const SAEntry& inbound);
  // Wakes and ends every task, runs the network teardowns newest first and closes the
  // socket and the interface. Idempotent; returns once the tasks have ended.
  void Close();

  // Userspace mode: reads take the packets the gateway sent, writes send each packet to the
  // gateway. Closing it ends a waiting reader; the tunnel itself stays up.
  device::PacketDevice& Packets() { return packets_; }
  // Userspace mode, the short way: the tunnel serves the tunnel side of the engine's packet
  // channel itself. Accepted bursts go straight into it (what does not fit is dropped, as
  // the inbound queue drops) and a task of the tunnel's sends what the engine writes, so no
  // thread stands between the socket and the engine. Once, after RunLoops; Packets() then
  // stays empty. The channel's end ends that task, not the tunnel.
  rt::Error ServeChannel(std::shared_ptr<device::Channel> ch);

  const std::string& TunName() const { return tun_name_; }
  bool FullTunnel() const { return full_tunnel_; }
  void SetFullTunnel(bool on) { full_tunnel_ = on; }
  uint16_t LocalPort() const { return local_port_; }
  // Traffic through the tunnel: IP packets and their bytes, as handed in and out.
  device::Traffic Counters() const { return counters_->Snapshot(); }
  // Counts into `c` (the session's) from now on; before RunLoops, so that nothing is missed.
  void CountInto(std::shared_ptr<device::Counters> c) { counters_ = std::move(c); }
  // Network configuration that Close undoes; one handed in once the tunnel is closed runs
  // at once, so no change outlives the tunnel.
  void AddTeardown(Teardown td);

 private:
  class PacketSide final : public device::PacketDevice {
   public:
    explicit PacketSide(Tunnel& t) : t_(t) {}
    rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out, size_t max) override;
    rt::Result<size_t> WritePackets(std::span<device::Packet> pkts) override;
    rt::Error Close() override;

   private:
    Tunnel& t_;
  };

  Tunnel(std::string host, std::string tun_name, std::unique_ptr<tun::Device> dev, std::unique_ptr<rt::UdpSocket> sock);
  void KeepAliveLoop();
  void ReceiveLoop();
  // Sends what `from` (the TUN interface, or the engine's channel) gives, a burst at a time.
  void SendLoop(device::PacketDevice& from);
  // The non-empty packets of a burst, through SendBurst.
  rt::Error SendRawPackets(std::span<const device::Packet> pkts);
  // Protects the packets of one burst and sends them with one system call where it can; the
  // one path every outbound packet takes.
  rt::Error SendBurst(std::span<const rt::CBytes> pkts);
  // Accepted packets of one burst, to the interface, the engine's channel or the inbound queue.
  bool Deliver(std::vector<device::Packet>& batch);

  std::string host_;  // the gateway's
  std::string tun_name_;
  std::unique_ptr<tun::Device> dev_;
  std::unique_ptr<rt::UdpSocket> sock_;
  uint16_t local_port_ = 0;
  std::atomic<bool> full_tunnel_{false};

  rt::Context close_ctx_ = rt::Context::background();
  std::function<void()> close_;

  std::mutex mu_;  // the sequence counter, the send buffers, teardowns, tasks_, closed_
  bool closed_ = false;
  uint32_t seq_num_ = 0;
  std::vector<std::vector<uint8_t>> burst_bufs_;  // one protected datagram each
  std::vector<Teardown> teardowns_;
  // Set once by RunLoops, before any task starts.
  std::unique_ptr<OutboundProtection> outbound_;
  std::unique_ptr<InboundProtection> inbound_prot_;
  rt::UdpAddress data_addr_;
  std::atomic<bool> running_{false};

  device::Channel inbound_{1, InboundQueuePackets};
  // Set once by ServeChannel before `serving_` turns true; kept until the tunnel is gone.
  std::shared_ptr<device::Channel> engine_;
  std::atomic<bool> serving_{false};
  PacketSide packets_{*this};

  std::shared_ptr<device::Counters> counters_ = std::make_shared<device::Counters>();

  std::once_flag run_once_, close_once_;
  // Started under mu_ while the tunnel is open; Close takes them out under it and joins them.
  std::vector<std::jthread> tasks_;
};

}  // namespace dptech::sslvpn
