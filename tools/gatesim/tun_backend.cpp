// The remote network as a kernel TUN device, so that tests can put real servers behind the
// gateway. It changes the network configuration it runs in, so it only runs inside a
// network namespace of its own (started with `ip netns exec`), never in the host's.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "tools/gatesim/backend.hpp"
#include "tools/gatesim/netns.hpp"
#include "pkg/tun/offload.hpp"

namespace tools::gatesim {

namespace {

using ::tun::FinishOffloaded;
using ::tun::VnetHeader;

class TunBackend;

class TunLink : public Link {
 public:
  TunLink(TunBackend* b, rt::IP ip, uint64_t id) : b_(b), ip_(ip), id_(id) {}
  ~TunLink() override;
  void Send(std::span<const uint8_t> packet) override;

 private:
  TunBackend* b_;
  rt::IP ip_;
  uint64_t id_;
};

class TunBackend : public Backend {
 public:
  explicit TunBackend(const BackendConfig& cfg) : cfg_(cfg) {}
  ~TunBackend() override { Stop(); }

  rt::Result<> Start() {
    auto initial = InInitialNetns();
    if (!initial) return rt::fail(initial.error());
    if (*initial)
      return rt::fail(rt::Error(
          "tun: refusing to configure the host's network; start the simulator inside a network namespace "
          "(ip netns exec NAME ...)"));
    if (cfg_.TunName.empty() || cfg_.TunName.size() >= IFNAMSIZ)
      return rt::fail(rt::errorf("tun: bad device name {}", rt::quote(cfg_.TunName)));
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return rt::fail(rt::sys_error("tun: open /dev/net/tun", errno));
    ifreq ifr{};
    // With a virtio header on every packet the kernel may hand over large TCP segments and
    // partial checksums, which finish_offloaded completes: the remote network's servers
    // then cost a fraction per byte, so the simulator stays out of the way of the client.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, cfg_.TunName.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) return rt::fail(rt::sys_error("tun: TUNSETIFF " + cfg_.TunName, errno));
    name_ = ifr.ifr_name;
    int hdr = sizeof(VnetHeader);
    if (ioctl(fd_, TUNSETVNETHDRSZ, &hdr) != 0) return rt::fail(rt::sys_error("tun: TUNSETVNETHDRSZ", errno));
    // Without the offloads the packets still come with a (plain) header, so a refusal only
    // costs speed.
    (void)ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    std::string addr = cfg_.Server.text() + "/" + std::to_string(cfg_.Net.bits());
    for (auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "dev", name_, "mtu", std::to_string(cfg_.Mtu)},
             {"ip", "addr", "add", addr, "dev", name_},
             {"ip", "link", "set", "dev", name_, "up"}}) {
      if (auto r = rt::run(argv); !r) return rt::fail(rt::wrap(r.error(), "tun"));
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return rt::fail(rt::sys_error("tun: pipe", errno));
    reader_ = std::jthread([this] {
      pthread_setname_np(pthread_self(), "gs-tun-dev");
      ReadLoop();
    });
    return {};
  }

  std::string Name() const override { return "tun"; }

  rt::Result<std::unique_ptr<Link>> Attach(rt::IP client, Deliver deliver) override {
    if (client == cfg_.Server) return rt::fail(rt::errorf("tun: {} is the gateway's own address", client.text()));
    std::unique_lock lk(mu_);
    uint64_t id = ++next_id_;
    links_[client.as4_uint()] = Entry{id, std::move(deliver)};
    return std::unique_ptr<Link>(new TunLink(this, client, id));
  }

  void Stop() override {
    if (reader_.joinable()) {
      reader_.request_stop();
      char c = 1;
      (void)!::write(wake_[1], &c, 1);
      reader_.join();
    }
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    std::unique_lock lk(mu_);
    links_.clear();
  }

  void Detach(rt::IP ip, uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = links_.find(ip.as4_uint());
    if (it != links_.end() && it->second.Id == id) links_.erase(it);
  }

  void WritePacket(rt::IP from, std::span<const uint8_t> packet) {
    if (!Ipv4PacketFrom(packet, from)) return;  // spoofed or malformed: dropped
    // Complete packets with their own checksums: a zero header, which leaves checking the
    // checksums to the kernel.
    static const VnetHeader None{};
    iovec iov[2] = {{const_cast<VnetHeader*>(&None), sizeof None},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    // A full device queue drops the packet, as a congested link would.
    (void)!::writev(fd_, iov, 2);
  }

 private:
  struct Entry {
    uint64_t Id;
    ::tools::gatesim::Deliver Deliver;
  };

  void ReadLoop() {
    // Header plus the largest segment the kernel hands over.
    std::vector<uint8_t> buf(sizeof(VnetHeader) + 65536);
    std::vector<uint8_t> scratch;
    auto st = reader_.get_stop_token();
    while (!st.stop_requested()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, 1000) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      // Drain what is there before polling again.
      for (int i = 0; i < 256; i++) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) break;
        if (size_t(n) < sizeof(VnetHeader) + 20) continue;
        VnetHeader h;
        std::memcpy(&h, buf.data(), sizeof h);
        std::span<uint8_t> pkt(buf.data() + sizeof h, size_t(n) - sizeof h);
        if ((pkt[0] >> 4) != 4) continue;
        rt::IP dst = IP4At(pkt.data() + 16);
        std::shared_lock lk(mu_);
        auto it = links_.find(dst.as4_uint());
        if (it != links_.end()) (void)FinishOffloaded(h, pkt, scratch, it->second.Deliver);
      }
    }
  }

  BackendConfig cfg_;
  std::string name_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::shared_mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint32_t, Entry> links_;
  std::jthread reader_;
};

TunLink::~TunLink() { b_->Detach(ip_, id_); }
void TunLink::Send(std::span<const uint8_t> packet) { b_->WritePacket(ip_, packet); }

}  // namespace

rt::Result<std::unique_ptr<Backend>> MakeTunBackend(const BackendConfig& cfg) {
  auto b = std::make_unique<TunBackend>(cfg);
  if (auto r = b->Start(); !r) return rt::fail(r.error());
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace tools::gatesim
