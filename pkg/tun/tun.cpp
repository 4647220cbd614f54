#include "pkg/tun/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "pkg/rt/text.hpp"

namespace tun {

namespace {

constexpr size_t MaxPacket = 65535;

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
  std::mutex ReadMu;               // one reader at a time; also guards scratch
  mutable std::shared_mutex IoMu;  // shared by I/O, exclusive to close the descriptors
  std::atomic<bool> Closed{false};
  std::vector<uint8_t> Scratch;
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
  if (max == 0) max = 1;
  std::lock_guard read_lock(fds_->ReadMu);
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return rt::fail(rt::ErrClosed);
  auto& scratch = fds_->Scratch;
  if (scratch.empty()) scratch.resize(MaxPacket);
  size_t n = 0;
  while (n < max) {
    auto got = ReadNow(scratch);
    if (!got) {
      // What was read before the failure is delivered; the failure comes back next time.
      if (n) return n;
      return rt::fail(got.error());
    }
    if (!*got) {
      if (n) return n;
      if (auto err = WaitReadable(ctx)) return rt::fail(err);
      continue;
    }
    out.emplace_back(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(**got));
    n++;
  }
  return n;
}

rt::Result<size_t> Device::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard read_lock(fds_->ReadMu);
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return rt::fail(rt::ErrClosed);
  // A buffer that holds any packet is read into directly; a smaller one goes through our
  // own buffer, because the packet has to leave the kernel whole.
  const bool direct = buf.size() >= MaxPacket;
  auto& scratch = fds_->Scratch;
  if (!direct && scratch.empty()) scratch.resize(MaxPacket);
  for (;;) {
    auto got = direct ? ReadNow(buf) : ReadNow(scratch);
    if (!got) return rt::fail(got.error());
    if (!*got) {
      if (auto err = WaitReadable(rt::Context::background())) return rt::fail(err);
      continue;
    }
    size_t len = **got;
    if (direct) return len;
    len = std::min(len, buf.size());
    std::memcpy(buf.data(), scratch.data(), len);
    return len;
  }
}

rt::Result<size_t> Device::Write(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return 0;
  std::shared_lock io(fds_->IoMu);
  if (fds_->Closed) return rt::fail(rt::ErrClosed);
  for (;;) {
    ssize_t n = ::write(fds_->Tun.Get(), pkt.data(), pkt.size());
    if (n < 0 && errno == EINTR) continue;
    // The kernel takes TUN writes without waiting; a full queue reads as nothing written.
    if (n < 0 && errno == EAGAIN) return 0;
    if (n < 0) return rt::fail(rt::sys_error("tun: write", errno));
    return static_cast<size_t>(n) == pkt.size() ? pkt.size() : 0;
  }
}

rt::Result<size_t> Device::WritePackets(std::span<device::Packet> pkts) {
  for (auto& p : pkts) {
    auto w = Write(p);
    if (!w) return rt::fail(w.error());
  }
  return pkts.size();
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fds->Tun.Get(), TUNSETIFF, &ifr) != 0) return failed(rt::sys_error("TUNSETIFF", errno));
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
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
