#include "pkg/tun/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "pkg/rt/text.hpp"
#include "pkg/tun/offload.hpp"

namespace tun {

namespace {

constexpr size_t MaxPacket = 65535;
// What one read may bring: the offload header and the largest segment the kernel hands over.
constexpr size_t MaxFrame = sizeof(VnetHeader) + 65536;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Interface ioctls go through a throw-away datagram socket of the current namespace.
rt::Error IfMTU(const std::string& name, int* get, int set) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.Get() < 0) return rt::sys_error("socket", errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  if (get) {
    if (::ioctl(s.Get(), SIOCGIFMTU, &ifr) != 0) return rt::sys_error("get mtu", errno);
    *get = ifr.ifr_mtu;
    return {};
  }
  ifr.ifr_mtu = set;
  if (::ioctl(s.Get(), SIOCSIFMTU, &ifr) != 0) return rt::sys_error(fmt::format("set mtu {}", set), errno);
  return {};
}

void Signal(int efd) {
  uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

void Drain(int efd) {
  uint64_t n;
  (void)!::read(efd, &n, sizeof n);
}

}  // namespace

struct Device::Fds {
  Fd Tun;
  Fd Closing;    // eventfd: Close was called
  Fd Interrupt;  // eventfd: a reader's context ended
  std::mutex ReadMu;               // one reader at a time; also guards what follows
  mutable std::shared_mutex IoMu;  // shared by I/O, exclusive to close the descriptors
  std::atomic<bool> Closed{false};
  std::vector<uint8_t> Scratch;
  std::vector<uint8_t> SegmentScratch;
  // Wire packets cut from a large segment that did not fit in the caller's batch.
  std::deque<device::Packet> Pending;
  std::atomic<uint64_t> LargeReads{0};
  std::atomic<uint64_t> MergedWrites{0};
};

Device::Device(std::unique_ptr<Fds> fds) : fds_(std::move(fds)) {}

Device::~Device() { (void)Close(); }

rt::Result<std::optional<size_t>> Device::ReadNow(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t got = ::read(fds_->Tun.Get(), buf.data(), buf.size());
    if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<size_t>();
    return rt::fail(rt::sys_error("tun: read", errno));
  }
}

rt::Error Device::WaitReadable(const rt::Context& ctx) {
  // Only a reader that has to wait pays for hearing about its context.
  rt::CancelRegistration reg = ctx.on_cancel([fd = fds_->Interrupt.Get()] { Signal(fd); });
  for (;;) {
    pollfd fds[3] = {{fds_->Tun.Get(), POLLIN, 0}, {fds_->Closing.Get(), POLLIN, 0}, {fds_->Interrupt.Get(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::sys_error("tun: poll", errno);
    }
    if (fds_->Closed || (fds[1].revents & POLLIN)) return rt::ErrClosed;
    if (fds[2].revents & POLLIN) {
      // May be left over from an earlier reader's context; only ours counts.
      Drain(fds_->Interrupt.Get());
      if (ctx.done()) return ctx.err();
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return rt::Error("tun: device is gone");
    if (fds[0].revents & POLLIN) return {};
  }
}

rt::Result<size_t> Device::ReadPackets(const rt::Context& ctx, std::vector<device::Packet>& out, size_t max) {
  return Take(&ctx, out, max);
}

rt::Result<size_t> Device::TryReadPackets(std::vector<device::Packet>& out, size_t max) { return Take(nullptr, out, max); }

int Device::ReadableFd() const { return fds_->Tun.Get(); }

rt::Result<size_t> Device::Take(const rt::Context* ctx, std::vector<device::Packet>& out, size_t max) {
  if (max == 0) max = 1;
  std::lock_guard read_lock(fds_->ReadMu);
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return rt::fail(rt::ErrClosed);
  auto& pending = fds_->Pending;
  size_t n = 0;
  auto take = [&](std::span<const uint8_t> p) {
    if (n < max) {
      out.emplace_back(p.begin(), p.end());
      n++;
    } else {
      pending.emplace_back(p.begin(), p.end());
    }
  };
  for (; n < max && !pending.empty(); n++) {
    out.push_back(std::move(pending.front()));
    pending.pop_front();
  }
  auto& scratch = fds_->Scratch;
  if (scratch.empty()) scratch.resize(MaxFrame);
  while (n < max) {
    auto got = ReadNow(scratch);
    if (!got) {
      // What was read before the failure is delivered; the failure comes back next time.
      if (n) return n;
      return rt::fail(got.error());
    }
    if (!*got) {
      if (n || !ctx) return n;
      if (auto err = WaitReadable(*ctx)) return rt::fail(err);
      continue;
    }
    if (**got <= sizeof(VnetHeader)) continue;
    VnetHeader h;
    std::memcpy(&h, scratch.data(), sizeof h);
    if (h.GsoType != VnetGsoNone) fds_->LargeReads.fetch_add(1, std::memory_order_relaxed);
    // The kernel's own packets; one it hands over in a form we cannot cut is dropped, as a
    // packet the link cannot carry would be.
    (void)FinishOffloaded(h, std::span<uint8_t>(scratch.data() + sizeof h, **got - sizeof h), fds_->SegmentScratch, take);
  }
  return n;
}

rt::Result<size_t> Device::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::vector<device::Packet> one;
  auto n = ReadPackets(rt::Context::background(), one, 1);
  if (!n) return rt::fail(n.error());
  const size_t len = std::min(one.front().size(), buf.size());
  std::memcpy(buf.data(), one.front().data(), len);
  return len;
}

// One write per run: a lone packet behind a zero header, or the head PlanCoalesced made
// followed by the run's payloads, straight from the callers' buffers.
rt::Result<size_t> Device::WriteRun(std::span<const device::PacketView> pkts) {
  thread_local std::vector<uint8_t> head;
  thread_local std::vector<iovec> iov;
  const size_t n = PlanCoalesced(pkts, head);
  iov.clear();
  iov.push_back({head.data(), head.size()});
  if (n == 1) {
    iov.push_back({const_cast<uint8_t*>(pkts[0].data()), pkts[0].size()});
  } else {
    const size_t headers = head.size() - sizeof(VnetHeader);
    for (size_t i = 0; i < n; i++)
      iov.push_back({const_cast<uint8_t*>(pkts[i].data() + headers), pkts[i].size() - headers});
    fds_->MergedWrites.fetch_add(1, std::memory_order_relaxed);
  }
  for (;;) {
    ssize_t w = ::writev(fds_->Tun.Get(), iov.data(), static_cast<int>(iov.size()));
    if (w < 0 && errno == EINTR) continue;
    // The kernel takes TUN writes without waiting; a full queue drops the write, as a full
    // NIC ring would.
    if (w < 0 && errno != EAGAIN) return rt::fail(rt::sys_error("tun: write", errno));
    return n;
  }
}

rt::Result<size_t> Device::Write(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return 0;
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return rt::fail(rt::ErrClosed);
  static const VnetHeader None{};
  iovec iov[2] = {{const_cast<VnetHeader*>(&None), sizeof None}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
  for (;;) {
    ssize_t n = ::writev(fds_->Tun.Get(), iov, 2);
    if (n < 0 && errno == EINTR) continue;
    // The kernel takes TUN writes without waiting; a full queue reads as nothing written.
    if (n < 0 && errno == EAGAIN) return 0;
    if (n < 0) return rt::fail(rt::sys_error("tun: write", errno));
    return static_cast<size_t>(n) == sizeof None + pkt.size() ? pkt.size() : 0;
  }
}

rt::Result<size_t> Device::WritePackets(std::span<device::Packet> pkts) {
  thread_local std::vector<device::PacketView> views;
  views.assign(pkts.begin(), pkts.end());
  return WritePacketViews(views);
}

rt::Result<size_t> Device::WritePacketViews(std::span<const device::PacketView> pkts) {
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return rt::fail(rt::ErrClosed);
  for (size_t i = 0; i < pkts.size();) {
    if (pkts[i].empty()) {
      i++;
      continue;
    }
    auto n = WriteRun(pkts.subspan(i));
    if (!n) return rt::fail(n.error());
    i += *n;
  }
  return pkts.size();
}

Device::OffloadCounts Device::Offloads() const {
  return {fds_->LargeReads.load(std::memory_order_relaxed), fds_->MergedWrites.load(std::memory_order_relaxed)};
}

std::string Device::Name() const {
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return "";
  ifreq ifr{};
  if (::ioctl(fds_->Tun.Get(), TUNGETIFF, &ifr) != 0) return "";
  return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
}

rt::Result<int> Device::MTU() const {
  std::string name = Name();
  if (name.empty()) return rt::fail(rt::ErrClosed);
  int mtu = 0;
  if (auto err = IfMTU(name, &mtu, 0)) return rt::fail(rt::wrap(err, "tun: {}", name));
  return mtu;
}

rt::Error Device::Close() {
  if (fds_->Closed.exchange(true)) return {};
  // Wake the reader first: it holds the shared lock while it waits in poll.
  Signal(fds_->Closing.Get());
  std::unique_lock io(fds_->IoMu);
  fds_->Tun.Reset();
  fds_->Closing.Reset();
  fds_->Interrupt.Reset();
  return {};
}

rt::Result<std::unique_ptr<Device>> Open(const Family& family, const std::string& name_arg, int mtu) {
  std::string name = name_arg.empty() ? std::string(family.DefaultName) : name_arg;
  if (mtu == 0) mtu = family.DefaultMTU;
  auto failed = [&](const rt::Error& cause) {
    if (family.CreateError.empty()) return rt::fail(cause);
    return rt::fail(rt::wrap(cause, "{}", fmt::format(fmt::runtime(family.CreateError), rt::quote(name))));
  };
  ifreq ifr{};
  if (name.size() >= sizeof ifr.ifr_name) {
    if (!family.CutLongName) return failed(rt::Error("interface name too long"));
    name.resize(sizeof ifr.ifr_name - 1);
  }
  auto fds = std::make_unique<Device::Fds>();
  fds->Tun.Reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fds->Tun.Get() < 0) return failed(rt::sys_error("open /dev/net/tun", errno));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fds->Tun.Get(), TUNSETIFF, &ifr) != 0) return failed(rt::sys_error("TUNSETIFF", errno));
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  int hdr = sizeof(VnetHeader);
  if (::ioctl(fds->Tun.Get(), TUNSETVNETHDRSZ, &hdr) != 0) return failed(rt::sys_error("TUNSETVNETHDRSZ", errno));
  // Large segments and partial checksums from the kernel; a kernel that refuses them still
  // sends every packet behind a (plain) header, so a refusal only costs speed.
  (void)::ioctl(fds->Tun.Get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
  if (mtu > 0) {
    if (auto err = IfMTU(actual, nullptr, mtu)) return failed(err);
  }
  for (Fd* efd : {&fds->Closing, &fds->Interrupt}) {
    efd->Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (efd->Get() < 0) return failed(rt::sys_error("eventfd", errno));
  }
  return std::unique_ptr<Device>(new Device(std::move(fds)));
}

}  // namespace tun
