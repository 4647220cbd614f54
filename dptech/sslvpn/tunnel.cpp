/*
 * Carries the tunnel from set-up to shutdown. Start opens the optional TUN device, binds the UDP
 * socket and runs the synchronisation against SyncPort. RunLoops, once, builds the Codec from the
 * two SAs, resolves the data port, makes the DatagramLink and starts the keep-alive task and one
 * pump, fed by the TUN device or, in userspace mode, by a ChannelSide. Close cancels close_ctx_,
 * runs the teardowns, joins the tasks and only then drops the pump and the device. mu_ and closed_
 * keep RunLoops, ServeChannel and AddTeardown from adding anything once Close has begun.
 */
#include "dptech/sslvpn/tunnel.hpp"


#include "dptech/sslvpn/log.hpp"
#include "dptech/sslvpn/udp_sync.hpp"
#include "pkg/rt/net.hpp"

namespace dptech::sslvpn {

namespace {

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
  // Binds every IPv4 address; with local_port 0 the kernel picks the port, and the log below shows
  // the one it chose.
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
  // Read back from the socket, so a request for port 0 reports the port actually bound.
  local_port_ = sock_->local_port();
  // Every task waits on close_ctx_; calling close_ cancels it and wakes them all.
  std::tie(close_ctx_, close_) = rt::Context::background().with_cancel();
}

Tunnel::~Tunnel() { Close(); }

// A null teardown is ignored. Once closed, the teardown runs at once and outside mu_, so it can
// never be left behind or run while the lock is held.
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

rt::Result<> Tunnel::Codec::AppendPacket(std::vector<uint8_t>& out, device::PacketView pkt) {
  const uint32_t seq = seq_.fetch_add(1, std::memory_order_relaxed);
  // When out already holds earlier frames, the result goes to scratch_ first and is then appended,
  // so those frames are left untouched.
  std::vector<uint8_t>& into = out.empty() ? out : scratch_;
  if (auto err = out_->Protect(seq, pkt, into)) return rt::fail(err);
  if (&into != &out) out.insert(out.end(), into.begin(), into.end());
  Tracef(TraceUDP, "[D] Outbound UDP: sent {} bytes, Seq={}, SPI=0x{:08x}\n", into.size(), seq, out_->SPI());
  return {};
}

// One datagram is one packet: the whole input is consumed and the frame points at the decrypted
// bytes.
rt::Result<size_t> Tunnel::Codec::Decode(std::span<uint8_t> in, device::FrameView& f) {
  // Every refusal has written its own line.
  auto pkt = in_->Accept(in);
  if (!pkt) return rt::fail(pkt.error());
  // A payload too short for an IP header shows protocol 0.
  Tracef(TraceUDP, "[D] Inbound UDP: Decrypted IP packet length={}, protocol={}\n", pkt->size(),
         pkt->size() > 9 ? (*pkt)[9] : 0);
  f = {device::FrameKind::Packet, 0, 0, *pkt};
  return in.size();
}

rt::Error Tunnel::SendRawPacket(std::span<const uint8_t> pkt) {
  if (!running_) return rt::Error("encryption error: the tunnel has no security association yet");
  // Copied into an owned Packet because the link writes a span of Packets; it counts as one sent
  // packet.
  device::Packet one(pkt.begin(), pkt.end());
  auto w = link_->WritePackets(std::span<const device::Packet>(&one, 1));
  if (!w) return rt::wrap(w.error(), "UDP write error");
  counters_->Sent(1, pkt.size());
  return {};
}

rt::Error Tunnel::ServeChannel(std::shared_ptr<device::Channel> ch) {
  if (!ch) return rt::Error("tunnel: no packet channel");
  if (!running_) return rt::Error("tunnel: not running");
  std::lock_guard lk(mu_);
  if (closed_) return rt::Error("tunnel: closed");
  if (engine_) return rt::Error("tunnel: already serving a packet channel");
  // side_ exists only in userspace mode and only after RunLoops, so this also rejects TUN mode.
  if (!side_) return rt::Error("tunnel: not in userspace mode");
  engine_ = std::move(ch);
  // Closing inbound_ ends a ChannelSide read still waiting there, and the read then follows the
  // switch to the engine.
  side_->SwitchTo(engine_->TunnelSide(), [this] { inbound_.Close(); });
  return {};
}

rt::Error Tunnel::RunLoops(const SAEntry& outbound, const SAEntry& inbound) {
  rt::Error err;
  bool first = false;
  // A body that fails still uses up the once flag, so any later call gets "already running" and
  // not a retry.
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
    // Checked under the same lock that Close takes, so a task started here is always among those
    // Close joins.
    if (closed_) {
      err = rt::Error("tunnel: closed");
      return;
    }
    codec_ = std::make_unique<Codec>(std::move(*out), std::move(*in));
    data_addr_ = *to;
    link_ = std::make_unique<device::DatagramLink>(*codec_, *sock_, *to, counters_.get());
    running_ = true;
    tasks_.emplace_back([this] { KeepAliveLoop(); });
    if (dev_) {
      StartDataPath(*dev_);
    } else {
      side_ = std::make_unique<ChannelSide>(inbound_.TunnelSide(), *counters_);
      StartDataPath(*side_);
    }
  });
  if (!first) return rt::Error("tunnel: already running");
  return err;
}

void Tunnel::StartDataPath(device::PacketDevice& dev) {
  pump_ = std::make_unique<device::Pump>(
      close_ctx_, dev,
      device::PumpOptions{.MaxPacket = MaxDatagram,
                          .Counters = counters_,
                          .Logf = [](const std::string& line) { LogPrintf("[!] {}\n", line); },
                          .ThreadName = "tw-dptech-dev"});
  tasks_.emplace_back([this] {
    // A clean return is logged as ErrClosed, so every end of the data path writes one "[!]" line.
    auto r = pump_->Run(close_ctx_, *link_, nullptr);
    // Only the tunnel's end or a failure ends the receiving; either way it says so, as it
    // always has.
    LogPrintf("[!] UDP read error: {}\n", r ? rt::ErrClosed : r.error());
  });
}

device::Channel::Side& Tunnel::ChannelSide::Target() {
  std::lock_guard lk(mu_);
  return *target_;
}

void Tunnel::ChannelSide::SwitchTo(device::Channel::Side& next, const std::function<void()>& wake) {
  {
    std::lock_guard lk(mu_);
    target_ = &next;
    switches_++;
  }
  wake();
}

rt::Result<size_t> Tunnel::ChannelSide::ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out,
                                                    size_t max) {
  // Bounded: each pass either returns or follows a switch, and there is at most one.
  for (int pass = 0; pass < 3; pass++) {
    uint64_t seen;
    device::Channel::Side* t;
    {
      std::lock_guard lk(mu_);
      seen = switches_;
      t = target_;
    }
    auto n = t->ReadPackets(ctx, out, max);
    if (n || ctx.done()) return n;
    std::lock_guard lk(mu_);
    // Nothing switched, so the failure belongs to the current target and is returned as it is.
    if (switches_ == seen) return n;
  }
  return rt::fail(rt::ErrEOF);
}

rt::Result<size_t> Tunnel::ChannelSide::WritePackets(std::span<device::Packet> pkts) {
  // Never waits: a closed channel only means its reader has gone, and the tunnel lives on.
  auto n = Target().TryWritePackets(pkts);
  const size_t taken = n ? *n : 0;
  if (taken < pkts.size()) counters_.Dropped(pkts.size() - taken);
  // Example: of 5 packets the target takes 3; 2 are counted as dropped and 5 is returned, so the
  // pump never sees a short write.
  return pkts.size();
}

rt::Result<size_t> Tunnel::ChannelSide::WritePacketViews(std::span<const device::PacketView> pkts) {
  // copies_ is reused on each call; the views become owned packets because WritePackets takes
  // Packets.
  copies_.resize(pkts.size());
  for (size_t i = 0; i < pkts.size(); i++) copies_[i].assign(pkts[i].begin(), pkts[i].end());
  return WritePackets(copies_);
}

void Tunnel::KeepAliveLoop() {
  // rt::sleep returns false once close_ctx_ ends. A write error ends the loop and is logged only
  // while the tunnel is still open.
  while (rt::sleep(close_ctx_, UdpKeepAliveInterval)) {
    if (auto n = sock_->write_to(KeepAliveDatagram, data_addr_); !n) {
      if (!close_ctx_.done()) LogPrintf("[!] UDP keep-alive error: {}\n", n.error());
      return;
    }
  }
}

void Tunnel::Close() {
  std::call_once(close_once_, [this] {
    // Cancelling, then closing the socket and inbound_, wakes every blocked task before the join
    // below.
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
    // Not under mu_: the tasks take it.
    for (auto& t : tasks)
      if (t.joinable()) t.join();
    // Dropped only after the joins, because the pump's task uses it until it returns; the device
    // is closed last.
    pump_.reset();
    if (dev_) (void)dev_->Close();
  });
}

}  // namespace dptech::sslvpn
