#pragma once
// The data tunnel: IP packets to and from the gateway over one UDP socket, each in one
// protected datagram. In TUN mode the tunnel owns a kernel TUN interface and moves packets
// between it and the gateway on the shared pump; in userspace mode it has no interface and
// hands packets over through Packets() or straight into the engine's packet channel.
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
#include "pkg/device/link.hpp"
#include "pkg/device/pump.hpp"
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
  device::PacketDevice& Packets() { return inbound_.EngineSide(); }
  // Userspace mode, the short way: the tunnel's pump serves the tunnel side of the engine's
  // packet channel itself, so no thread stands between the socket and the engine. Once,
  // after RunLoops; Packets() then stays empty.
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
  // The packet format on the shared pump: each packet one protected datagram, each
  // datagram from the gateway unprotected in place.
  class Codec final : public device::Codec {
   public:
    Codec(std::unique_ptr<OutboundProtection> out, std::unique_ptr<InboundProtection> in)
        : out_(std::move(out)), in_(std::move(in)) {}
    size_t MaxFrame() const override { return MaxDatagram; }
    rt::Result<> AppendPacket(std::vector<uint8_t>& out, device::PacketView pkt) override;
    rt::Result<size_t> Decode(std::span<uint8_t> in, device::FrameView& f) override;

   private:
    std::unique_ptr<OutboundProtection> out_;
    std::unique_ptr<InboundProtection> in_;
    std::atomic<uint32_t> seq_{0};
    std::vector<uint8_t> scratch_;  // the link's write lock
  };

  // The userspace side of the pump: a channel's tunnel side, first the inbound queue behind
  // Packets(), then the engine's once ServeChannel hands it over. What the gateway sends is
  // offered without waiting: what does not fit is dropped (and counted), so a slow reader
  // never holds up the socket.
  class ChannelSide final : public device::PacketDevice {
   public:
    ChannelSide(device::Channel::Side& first, device::Counters& counters) : target_(&first), counters_(counters) {}
    rt::Result<size_t> ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out, size_t max) override;
    rt::Result<size_t> WritePackets(std::span<device::Packet> pkts) override;
    rt::Result<size_t> WritePacketViews(std::span<const device::PacketView> pkts) override;
    rt::Error Close() override { return {}; }
    // From now on `next`; `wake` ends a read still waiting on the one before.
    void SwitchTo(device::Channel::Side& next, const std::function<void()>& wake);

   private:
    device::Channel::Side& Target();
    std::mutex mu_;
    device::Channel::Side* target_;
    uint64_t switches_ = 0;  // mu_
    device::Counters& counters_;
    std::vector<device::Packet> copies_;  // the pump's receive task only
  };

  Tunnel(std::string host, std::string tun_name, std::unique_ptr<tun::Device> dev, std::unique_ptr<rt::UdpSocket> sock);
  void KeepAliveLoop();
  // Runs the pump between `dev` and the gateway on a task of the tunnel's; mu_ held.
  void StartDataPath(device::PacketDevice& dev);

  std::string host_;  // the gateway's
  std::string tun_name_;
  std::unique_ptr<tun::Device> dev_;
  std::unique_ptr<rt::UdpSocket> sock_;
  uint16_t local_port_ = 0;
  std::atomic<bool> full_tunnel_{false};

  rt::Context close_ctx_ = rt::Context::background();
  std::function<void()> close_;

  std::mutex mu_;  // teardowns, tasks_, data_, closed_
  bool closed_ = false;
  std::vector<Teardown> teardowns_;
  // Set once by RunLoops, before any task starts.
  std::unique_ptr<Codec> codec_;
  std::unique_ptr<device::DatagramLink> link_;
  rt::UdpAddress data_addr_;
  std::atomic<bool> running_{false};

  // Userspace mode until ServeChannel: what the gateway sends waits here for Packets().
  device::Channel inbound_{device::Channel::DefaultCapacity, InboundQueuePackets};
  // Set once by ServeChannel; kept until the tunnel is gone.
  std::shared_ptr<device::Channel> engine_;
  std::shared_ptr<device::Counters> counters_ = std::make_shared<device::Counters>();
  std::unique_ptr<ChannelSide> side_;  // userspace mode, from RunLoops
  std::unique_ptr<device::Pump> pump_;   // from RunLoops; its run is one of tasks_

  std::once_flag run_once_, close_once_;
  // Started under mu_ while the tunnel is open; Close takes them out under it and joins them.
  std::vector<std::jthread> tasks_;
};

}  // namespace dptech::sslvpn
