#include "h3c/tun/tun.hpp"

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
#include <shared_mutex>
#include <vector>

#include "pkg/rt/text.hpp"

namespace h3c::tun {

namespace {

constexpr size_t MaxPacket = 65535;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Interface ioctls go through a throw-away datagram socket of the current namespace.
rt::Error if_mtu(const std::string& name, int* get, int set) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return rt::sys_error("socket", errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  if (get) {
    if (::ioctl(s.get(), SIOCGIFMTU, &ifr) != 0) return rt::sys_error("get mtu", errno);
    *get = ifr.ifr_mtu;
    return {};
  }
  ifr.ifr_mtu = set;
  if (::ioctl(s.get(), SIOCSIFMTU, &ifr) != 0) return rt::sys_error(fmt::format("set mtu {}", set), errno);
  return {};
}

class FileDevice final : public Device {
 public:
  FileDevice(Fd tun, Fd wake) : tun_(std::move(tun)), wake_(std::move(wake)) {}
  ~FileDevice() override { (void)Close(); }

  rt::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::lock_guard read_lock(read_mu_);
    std::shared_lock io(io_mu_);
    if (closed_) return rt::fail(rt::ErrClosed);
    // A buffer that holds any packet is read into directly; a smaller one goes through our
    // own buffer, because the packet has to leave the kernel whole.
    const bool direct = buf.size() >= MaxPacket;
    if (!direct && scratch_.empty()) scratch_.resize(MaxPacket);
    for (;;) {
      pollfd fds[2] = {{tun_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return rt::fail(rt::sys_error("tun: poll", errno));
      }
      if (closed_ || (fds[1].revents & POLLIN)) return rt::fail(rt::ErrClosed);
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return rt::fail(rt::Error("tun: device is gone"));
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t got = direct ? ::read(tun_.get(), buf.data(), buf.size()) : ::read(tun_.get(), scratch_.data(), scratch_.size());
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return rt::fail(rt::sys_error("tun: read", errno));
      }
      size_t len = static_cast<size_t>(got);
      if (direct) return len;
      len = std::min(len, buf.size());
      std::memcpy(buf.data(), scratch_.data(), len);
      return len;
    }
  }

  rt::Result<size_t> Write(std::span<const uint8_t> pkt) override {
    if (pkt.empty()) return 0;
    std::shared_lock io(io_mu_);
    if (closed_) return rt::fail(rt::ErrClosed);
    for (;;) {
      ssize_t n = ::write(tun_.get(), pkt.data(), pkt.size());
      if (n < 0 && errno == EINTR) continue;
      // The kernel takes TUN writes without waiting; a full queue reads as nothing written.
      if (n < 0 && errno == EAGAIN) return 0;
      if (n < 0) return rt::fail(rt::sys_error("tun: write", errno));
      return static_cast<size_t>(n) == pkt.size() ? pkt.size() : 0;
    }
  }

  std::string Name() const override {
    std::shared_lock io(io_mu_);
    if (closed_) return "";
    ifreq ifr{};
    if (::ioctl(tun_.get(), TUNGETIFF, &ifr) != 0) return "";
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  }

  rt::Result<int> MTU() const override {
    std::string name = Name();
    if (name.empty()) return rt::fail(rt::ErrClosed);
    int mtu = 0;
    if (auto err = if_mtu(name, &mtu, 0)) return rt::fail(rt::wrap(err, "tun: {}", name));
    return mtu;
  }

  rt::Error Close() override {
    if (closed_.exchange(true)) return {};
    // Wake the reader first: it holds the shared lock while it waits in poll.
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    std::unique_lock io(io_mu_);
    tun_.reset();
    wake_.reset();
    return {};
  }

 private:
  Fd tun_;
  Fd wake_;
  std::mutex read_mu_;                // one reader at a time; also guards scratch_
  mutable std::shared_mutex io_mu_;   // shared by I/O, exclusive to close the descriptors
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> scratch_;
};

}  // namespace

rt::Result<std::unique_ptr<Device>> Create(const std::string& name, int mtu) {
  auto failed = [&](const rt::Error& cause) { return rt::fail(rt::wrap(cause, "tun: create {}", rt::quote(name))); };
  ifreq ifr{};
  if (name.size() >= sizeof ifr.ifr_name) return failed(rt::Error("interface name too long"));
  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return failed(rt::sys_error("open /dev/net/tun", errno));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) return failed(rt::sys_error("TUNSETIFF", errno));
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  if (mtu > 0) {
    if (auto err = if_mtu(actual, nullptr, mtu)) return failed(err);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return failed(rt::sys_error("eventfd", errno));
  return std::make_unique<FileDevice>(std::move(tun), std::move(wake));
}

rt::Result<std::unique_ptr<Device>> Open(const std::string& name, int mtu) {
  return Create(name.empty() ? DefaultName : name, mtu == 0 ? DefaultMTU : mtu);
}

}  // namespace h3c::tun
