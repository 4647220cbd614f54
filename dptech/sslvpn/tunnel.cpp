#include "dptech/sslvpn/tunnel.hpp"


#include "dptech/sslvpn/log.hpp"
#include "dptech/sslvpn/udp_sync.hpp"
#include "pkg/rt/net.hpp"

namespace dptech::sslvpn {

namespace {

// TUN reads take packets of up to this size; longer ones are cut, as datagrams are.
constexpr size_t ReadBuffer = MaxDatagram;
// Packets gathered before one hand-over, so that a burst costs one wake-up downstream.
constexpr size_t BurstPackets = 64;

rt::Result<rt::UdpAddress> GatewayUdp(const std::string& host, uint16_t port) {
  auto a = rt::UdpAddress::resolve(rt::join_host_port(host, port));
  if (!a) return rt::fail(rt::wrap(a.error(), "failed to resolve gateway UDP address"));
  return a;
}

}  // namespace

rt::Result<std::unique_ptr<Tunnel>> Tunnel::Start(const rt::Context& ctx, const std::string& host,
                                                  const std::string& cookie, const std::string& tun_name,
                                                  uint16_t local_port) {
  std::unique_ptr<tun::Device> dev;
  if (!tun_name.empty()) {
    // The plain device: exactly the name asked for, its kernel MTU until the interface is
    // configured.
    auto d = tun::Open(tun::Family{"", 0, "", true}, tun_name, -1);
    if (!d) return rt::fail(rt::wrap(d.error(), "failed to open TUN device"));
    dev = std::move(*d);
  }
  // The SA's port is not known yet: the synchronisation has its own.
  auto gw = GatewayUdp(host, SyncPort);
  if (!gw) return rt::fail(gw.error());
  std::string local = "0.0.0.0:" + std::to_string(local_port);
  auto sock = rt::UdpSocket::bind(local);
  if (!sock) return rt::fail(rt::wrap(sock.error(), "failed to listen on UDP socket"));
  LogPrintf("[+] UDP socket bound to local port: {}\n", (*sock)->local_port());
  // The socket and the interface close with their owners on every way out.
  if (auto err = PerformUDPSync(ctx, **sock, *gw, cookie)) return rt::fail(err);
  return std::unique_ptr<Tunnel>(new Tunnel(host, tun_name, std::move(dev), std::move(*sock)));
}

Tunnel::Tunnel(std::string host, std::string tun_name, std::unique_ptr<tun::Device> dev,
               std::unique_ptr<rt::UdpSocket> sock)
    : host_(std::move(host)), tun_name_(std::move(tun_name)), dev_(std::move(dev)), sock_(std::move(sock)) {
  local_port_ = sock_->local_port();
  std::tie(close_ctx_, close_) = rt::Context::background().with_cancel();
}

Tunnel::~Tunnel() { Close(); }

void Tunnel::AddTeardown(Teardown td) {
  if (!td) return;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      teardowns_.push_back(std::move(td));
      return;
    }
  }
  td();
}

rt::Error Tunnel::SendRawPacket(std::span<const uint8_t> pkt) {
  const rt::CBytes one = pkt;
  return SendBurst(std::span<const rt::CBytes>(&one, 1));
}

rt::Error Tunnel::SendRawPackets(std::span<const device::Packet> pkts) {
  std::vector<rt::CBytes> views;
  views.reserve(pkts.size());
  for (const auto& p : pkts)
    if (!p.empty()) views.emplace_back(p);
  return SendBurst(views);
}

rt::Error Tunnel::SendBurst(std::span<const rt::CBytes> pkts) {
  if (!running_) return rt::Error("encryption error: the tunnel has no security association yet");
  if (pkts.empty()) return {};
  std::lock_guard lk(mu_);
  if (burst_bufs_.size() < pkts.size()) burst_bufs_.resize(pkts.size());
  std::vector<rt::CBytes> out;
  out.reserve(pkts.size());
  const uint32_t first_seq = seq_num_;
  for (size_t i = 0; i < pkts.size(); ++i) {
    if (auto err = outbound_->Protect(seq_num_++, pkts[i], burst_bufs_[i])) return err;
    out.emplace_back(burst_bufs_[i]);
  }
  auto n = sock_->write_batch_to(out, data_addr_);
  if (!n) return rt::wrap(n.error(), "UDP write error");
  uint64_t bytes = 0;
  for (size_t i = 0; i < *n; ++i) {
    bytes += pkts[i].size();
    Tracef(TraceUDP, "[D] Outbound UDP: sent {} bytes, Seq={}, SPI=0x{:08x}\n", out[i].size(),
           first_seq + static_cast<uint32_t>(i), outbound_->SPI());
  }
  counters_->Sent(*n, bytes);
  if (*n < out.size()) return rt::Error("UDP write error: part of a burst was not sent");
  return {};
}

rt::Error Tunnel::ServeChannel(std::shared_ptr<device::Channel> ch) {
  if (!ch) return rt::Error("tunnel: no packet channel");
  if (!running_) return rt::Error("tunnel: not running");
  std::lock_guard lk(mu_);
  if (closed_) return rt::Error("tunnel: closed");
  if (engine_) return rt::Error("tunnel: already serving a packet channel");
  engine_ = std::move(ch);
  serving_.store(true, std::memory_order_release);
  tasks_.emplace_back([this] { SendLoop(engine_->TunnelSide()); });
  return {};
}

rt::Error Tunnel::RunLoops(const SAEntry& outbound, const SAEntry& inbound) {
  rt::Error err;
  bool first = false;
  std::call_once(run_once_, [&] {
    first = true;
    auto out = OutboundProtection::Create(outbound);
    if (!out) {
      err = rt::wrap(out.error(), "encryption error");
      return;
    }
    auto in = InboundProtection::Create(inbound);
    if (!in) {
      err = rt::wrap(in.error(), "encryption error");
      return;
    }
    // Resolved once: the gateway's data port does not move within a session.
    auto to = GatewayUdp(host_, outbound.RemotePort ? outbound.RemotePort : SyncPort);
    if (!to) {
      err = to.error();
      return;
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      err = rt::Error("tunnel: closed");
      return;
    }
    outbound_ = std::move(*out);
    inbound_prot_ = std::move(*in);
    data_addr_ = *to;
    running_ = true;
    tasks_.emplace_back([this] { KeepAliveLoop(); });
    tasks_.emplace_back([this] { ReceiveLoop(); });
    if (dev_) tasks_.emplace_back([this] { SendLoop(*dev_); });
  });
  if (!first) return rt::Error("tunnel: already running");
  return err;
}

void Tunnel::KeepAliveLoop() {
  while (rt::sleep(close_ctx_, UdpKeepAliveInterval)) {
    if (auto n = sock_->write_to(KeepAliveDatagram, data_addr_); !n) {
      if (!close_ctx_.done()) LogPrintf("[!] UDP keep-alive error: {}\n", n.error());
      return;
    }
  }
}

void Tunnel::ReceiveLoop() {
  std::vector<std::vector<uint8_t>> store(BurstPackets, std::vector<uint8_t>(MaxDatagram));
  std::vector<rt::Bytes> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(BurstPackets);
  std::vector<device::Packet> batch;
  for (;;) {
    if (close_ctx_.done()) return;
    batch.clear();
    // Waits for the first datagram, then takes the rest of the burst that is already there.
    auto got = sock_->read_batch(bufs, sizes);
    if (!got) {
      // Closing the tunnel ends the read this way too, and says so, as it always has.
      LogPrintf("[!] UDP read error: {}\n", got.error());
      return;
    }
    for (size_t i = 0; i < *got; ++i) {
      // Every refusal has written its own line.
      auto pkt = inbound_prot_->Accept(rt::Bytes(store[i].data(), sizes[i]));
      if (!pkt) continue;
      // A payload too short for an IP header shows protocol 0.
      Tracef(TraceUDP, "[D] Inbound UDP: Decrypted IP packet length={}, protocol={}\n", pkt->size(),
             pkt->size() > 9 ? (*pkt)[9] : 0);
      counters_->Received(1, pkt->size());
      batch.emplace_back(pkt->begin(), pkt->end());
    }
    if (!batch.empty() && !Deliver(batch)) return;
  }
}

bool Tunnel::Deliver(std::vector<device::Packet>& batch) {
  if (dev_) {
    if (auto n = dev_->WritePackets(batch); !n) {
      LogPrintf("[!] TUN write error: {}\n", n.error());
      return false;
    }
    return true;
  }
  // Never waits: what does not fit is dropped here. A closed channel only means the engine
  // has gone; the tunnel itself lives on until Close.
  if (serving_.load(std::memory_order_acquire))
    (void)engine_->TunnelSide().TryWritePackets(batch);
  else
    (void)inbound_.TunnelSide().TryWritePackets(batch);
  return true;
}

void Tunnel::SendLoop(device::PacketDevice& from) {
  std::vector<device::Packet> batch;
  for (;;) {
    if (close_ctx_.done()) return;
    batch.clear();
    auto n = from.ReadPackets(close_ctx_, batch, BurstPackets);
    if (!n) {
      // The engine's channel ends with the session's data path: not worth a line.
      if (!close_ctx_.done() && &from == dev_.get()) LogPrintf("[!] TUN read error: {}\n", n.error());
      return;
    }
    if (auto err = SendRawPackets(batch)) LogPrintf("[!] SendRawPacket error: {}\n", err);
  }
}

void Tunnel::Close() {
  std::call_once(close_once_, [this] {
    close_();
    sock_->close();
    inbound_.Close();
    // The routes go before the interface, so that none is left pointing nowhere.
    std::vector<Teardown> tds;
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      tds.swap(teardowns_);
      tasks.swap(tasks_);
    }
    for (auto it = tds.rbegin(); it != tds.rend(); ++it) (*it)();
    if (dev_) (void)dev_->Close();
    // Not under mu_: the send task takes it for every burst.
    for (auto& t : tasks)
      if (t.joinable()) t.join();
  });
}

rt::Result<size_t> Tunnel::PacketSide::ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out,
                                                   size_t max) {
  return t_.inbound_.EngineSide().ReadPackets(ctx, out, max);
}

rt::Result<size_t> Tunnel::PacketSide::WritePackets(std::span<device::Packet> pkts) {
  if (auto err = t_.SendRawPackets(pkts)) return rt::fail(err);
  return pkts.size();
}

rt::Error Tunnel::PacketSide::Close() {
  t_.inbound_.Close();
  return {};
}

}  // namespace dptech::sslvpn
