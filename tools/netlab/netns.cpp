/*
 * Builds throwaway test networks on Linux. NetNS creates and deletes a named network namespace
 * through the ip tool. Process spawns a program with its output in a log file, then polls that log
 * and the exit status. TunLink puts a TUN interface at 198.18.<Subnet>.1/24 inside its own
 * namespace and runs pump threads that move packets between it and a device::Channel: one thread
 * with Offload, otherwise a reader and a writer. An eventfd wakes the pumps to stop or to pick up
 * a newly served server, and destruction closes the channel before joining them.
 */
#include "tools/netlab/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/rt/process.hpp"
#include "tools/netlab/servers.hpp"

extern char** environ;

namespace netlab {

namespace {

// Atomic so that names made from several threads at once still differ within one process.
std::atomic<int> counter{0};

// Skips every entry whose name starts with '.', which drops "." and "..".
size_t CountDir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return 0;
  size_t n = 0;
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

}  // namespace

// With prefix "tw", PID 4242 and counter 0 this gives "tw4242n0"; the next call gives "tw4242n1".
std::string UniqueName(const std::string& prefix) { return prefix + std::to_string(getpid()) + "n" + std::to_string(counter++); }

size_t ThreadCount() { return CountDir("/proc/self/task"); }
size_t FdCount() { return CountDir("/proc/self/fd") - 1; }  // minus the one opendir holds

rt::Result<std::unique_ptr<NetNS>> NetNS::Create() {
  std::unique_ptr<NetNS> ns(new NetNS());
  std::string name = UniqueName("tw");
  // A name with our PID in it that exists already was left by a test process that had this
  // PID before and died before its clean-up: it is nobody's now.
  if (::access(("/var/run/netns/" + name).c_str(), F_OK) == 0) (void)rt::run({"ip", "netns", "del", name});
  if (auto r = rt::run({"ip", "netns", "add", name}); !r) return rt::fail(r.error());
  // Set before anything else can fail, so that an early return destroys the namespace through the
  // destructor instead of leaking it.
  ns->name_ = name;
  // This descriptor is what Enter joins; O_CLOEXEC keeps it out of spawned children.
  ns->fd_ = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns->fd_ < 0) return rt::fail(rt::sys_error("open namespace", errno));
  // Loopback starts down in a new namespace, so local connections inside it would fail without
  // this.
  if (auto r = ns->Ip({"link", "set", "lo", "up"}); !r) return rt::fail(r.error());
  return ns;
}

NetNS::~NetNS() {
  if (fd_ >= 0) ::close(fd_);
  // Deletion errors are ignored; the descriptor is already closed by this point.
  if (!name_.empty()) (void)rt::run({"ip", "netns", "del", name_});
}

// Only the calling thread changes namespace, and nothing here switches it back.
bool NetNS::Enter() const { return ::setns(fd_, CLONE_NEWNET) == 0; }

// For example, Ip({"link","set","lo","up"}) runs "ip -n tw4242n0 link set lo up".
rt::Result<std::string> NetNS::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return rt::run(argv);
}

rt::Result<std::string> NetNS::Exec(const std::vector<std::string>& cmd) const {
  std::vector<std::string> argv{"ip", "netns", "exec", name_};
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  return rt::run(argv);
}

// Standard input is /dev/null, and standard output is the log, created with mode 0600 and appended
// to. Standard error is duplicated from output, so both land in one file. A nullopt env inherits
// this process's environment, while a given env replaces it whole.
rt::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv, const std::string& log_path,
                                                    const std::optional<std::vector<std::string>>& env) {
  if (argv.empty()) return rt::fail(rt::Error("spawn: no program"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const char* out = log_path.empty() ? "/dev/null" : log_path.c_str();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args, envs;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (env) {
    for (auto& e : *env) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
  }
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]; the char pointers point into the caller's strings,
  // which outlive the call.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env ? envs.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rt::fail(rt::sys_error("spawn " + argv[0], rc));
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->log_ = log_path;
  return p;
}

Process::~Process() {
  // No signal once the child is reaped, since its PID may belong to another process by then.
  if (pid_ <= 0 || status_) return;
  // Clients tear their network down on SIGTERM, which can take a while.
  if (!SignalAndWait(SIGTERM, std::chrono::seconds(20))) SignalAndWait(SIGKILL, std::chrono::seconds(10));
}

std::string Process::Output() const {
  if (log_.empty()) return "";
  std::ifstream f(log_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Rereads the whole log every 20 ms and returns the first line holding needle. It checks at least
// once even with a zero timeout.
std::optional<std::string> Process::WaitLine(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream in(Output());
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != std::string::npos) return l;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) becomes
      // 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) {
      // waitpid failing, for example for a child reaped elsewhere, is recorded as -1 so later
      // calls stop waiting.
      status_ = -1;
      return status_;
    }
    // A timeout leaves status_ unset, so a later Wait or SignalAndWait keeps polling.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> Process::SignalAndWait(int sig, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  ::kill(pid_, sig);
  return Wait(timeout);
}

rt::Result<std::unique_ptr<TunLink>> TunLink::Create(LinkOptions opt) {
  std::unique_ptr<TunLink> l(new TunLink());
  l->opt_ = opt;
  auto ns = NetNS::Create();
  if (!ns) return rt::fail(ns.error());
  l->ns_ = std::move(*ns);
  l->ifname_ = UniqueName("twt");
  int err = 0;
  if (opt.Offload) {
    auto dev = l->ns_->Inside([&] { return tun::Open({}, l->ifname_, opt.Mtu); });
    if (!dev) return rt::fail(dev.error());
    l->dev_ = std::move(*dev);
  } else {
    // The device is opened inside the namespace so that the interface is created there. errno is
    // copied into err because only the descriptor leaves the lambda.
    l->tun_ = l->ns_->Inside([&]() -> int {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        err = errno;
        return -1;
      }
      ifreq ifr{};
      // IFF_NO_PI makes each read and write a bare IP packet with no packet-information header.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, l->ifname_.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        err = errno;
        ::close(fd);
        return -1;
      }
      return fd;
    });
    if (l->tun_ < 0) return rt::fail(rt::sys_error("create TUN device", err));
  }
  std::string cidr = l->PeerIp() + "/24";
  for (auto& args : std::vector<std::vector<std::string>>{
           {"addr", "add", cidr, "dev", l->ifname_},
           {"link", "set", "dev", l->ifname_, "mtu", std::to_string(opt.Mtu), "txqueuelen", "10000", "up"},
       }) {
    if (auto r = l->ns_->Ip(args); !r) return rt::fail(r.error());
  }
  // Room for thousands of connections arriving at once on the kernel side.
  (void)l->ns_->Exec({"sysctl", "-qw", "net.core.somaxconn=16384", "net.ipv4.tcp_max_syn_backlog=16384"});
  // Non-blocking, so that draining it in PumpBoth never stalls.
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  l->ch_ = std::make_shared<device::Channel>(opt.ChannelCap, opt.ChannelCap);
  if (l->dev_) {
    // The threads keep a raw pointer to the link; the destructor joins them before any member goes
    // away.
    l->to_channel_ = std::thread([p = l.get()] {
      pthread_setname_np(pthread_self(), "tw-tun");
      p->PumpBoth();
    });
    return l;
  }
  l->to_channel_ = std::thread([p = l.get()] {
    pthread_setname_np(pthread_self(), "tw-tun-rx");
    p->PumpToChannel();
  });
  l->to_tun_ = std::thread([p = l.get()] {
    pthread_setname_np(pthread_self(), "tw-tun-tx");
    p->PumpToTun();
  });
  return l;
}

TunLink::TunLink() = default;

// The channel is closed first so that a PumpToTun blocked in ReadPackets returns. The server is
// freed only after the pumps are joined, because PumpBoth uses it, and the descriptors the pumps
// poll are closed last.
TunLink::~TunLink() {
  if (ch_) ch_->Close();
  JoinPumps();
  served_owned_.reset();
  if (tun_ >= 0) ::close(tun_);
  if (wake_ >= 0) ::close(wake_);
}

// The eventfd write wakes a pump sleeping in poll. PumpBoth then sees stopping_, and PumpToChannel
// returns on any event on wake_.
void TunLink::JoinPumps() {
  if (wake_ >= 0 && (to_channel_.joinable() || to_tun_.joinable())) {
    if (ch_ && !ch_->Closed()) ch_->Close();
    stopping_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (to_channel_.joinable()) to_channel_.join();
  if (to_tun_.joinable()) to_tun_.join();
}

// The server stays owned by the link, and the returned pointer is valid until the link is
// destroyed; served_ is the copy the pump thread reads each turn.
rt::Result<KernelServer*> TunLink::ServeOnPump(std::unique_ptr<KernelServer> s) {
  if (!dev_) return rt::fail(rt::Error("netlab: only a link with Offload serves on its pump"));
  if (served_owned_) return rt::fail(rt::Error("netlab: the pump serves one server"));
  served_owned_ = std::move(s);
  served_ = served_owned_.get();
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // polls its descriptor from the next turn on
  return served_owned_.get();
}

rt::IP TunLink::EngineIp() const { return rt::IP::v4({198, 18, static_cast<uint8_t>(opt_.Subnet), 2}); }
std::string TunLink::EngineIpText() const { return "198.18." + std::to_string(opt_.Subnet) + ".2"; }
std::string TunLink::PeerIp() const { return "198.18." + std::to_string(opt_.Subnet) + ".1"; }

// One thread for both directions, so that the link costs what a device does rather than
// a hand-off between two threads per packet: what the kernel answers at once (a SYN-ACK,
// the ACK of a FIN, and a driven server's responses) is read on the same turn as the
// packet it answers, with no one woken for it. It sleeps only when neither side has
// anything; the engine's next packets wake it through the channel's readable hook.
void TunLink::PumpBoth() {
  auto& side = ch_->TunnelSide();
  // Each time the channel gets packets from the engine, this write makes the pump's poll return.
  side.SetOnReadable([fd = wake_] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  std::vector<device::Packet> batch;
  for (;;) {
    // The engine's packets; the read that finds none arms the hook.
    for (;;) {
      batch.clear();
      auto n = side.TryReadPackets(batch, 64);
      // No value means the channel is closed, so the pump unhooks itself and ends.
      if (!n) {
        side.SetOnReadable(nullptr);
        return;
      }
      if (*n == 0) break;
      (void)dev_->WritePackets(batch);
      out_ += *n;
    }
    // Returns at once when the packets just written were answered.
    KernelServer* srv = served_;
    // served_ is read once per turn. Without a server only two entries are polled, and the 1000 ms
    // timeout bounds each sleep.
    pollfd p[3] = {{dev_->ReadableFd(), POLLIN, 0}, {wake_, POLLIN, 0}, {srv ? srv->EventFd() : -1, POLLIN, 0}};
    // An interrupted poll just goes round again.
    if (::poll(p, srv ? 3 : 2, 1000) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (p[1].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
    }
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    // The server's answers reach the device while it runs; they go out on this turn too.
    const bool served = srv && (p[2].revents & POLLIN) && srv->Serve();
    // Neither the device nor the server produced anything, so the pump goes back to reading the
    // engine's packets.
    if (!(p[0].revents & POLLIN) && !served) continue;
    batch.clear();
    auto n = dev_->TryReadPackets(batch, 64);
    if (!n) break;
    in_ += *n;
    // A failed write to the channel means it is closed, which ends the pump.
    if (*n && !side.WritePackets(batch)) break;
  }
  side.SetOnReadable(nullptr);
}

// Reads the non-blocking device until it returns nothing, handing packets to the channel in
// batches of up to 64. The 64 KiB buffer holds any IP packet, and any event on wake_ ends the
// thread.
void TunLink::PumpToChannel() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd p[2] = {{tun_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (ch_->Closed()) return;
    std::vector<device::Packet> batch;
    for (;;) {
      ssize_t n = ::read(tun_, buf.data(), buf.size());
      if (n > 0) {
        in_++;
        batch.emplace_back(buf.begin(), buf.begin() + n);
      }
      if (n <= 0 || batch.size() == 64) {
        if (!batch.empty() && !ch_->TunnelSide().WritePackets(batch)) return;
        batch.clear();
      }
      if (n <= 0) break;
    }
  }
}

void TunLink::PumpToTun() {
  std::vector<device::Packet> batch;
  for (;;) {
    batch.clear();
    // Blocks with no deadline and returns false once the channel closes.
    if (!ch_->TunnelSide().ReadPackets(rt::Context::background(), batch, 64)) return;
    for (auto& pkt : batch) {
      // On EAGAIN or EINTR it waits up to 10 ms for room and retries, at most 100 times, about one
      // second per packet. out_ counts every packet taken from the channel, written or not.
      for (int tries = 0; tries < 100; tries++) {
        ssize_t n = ::write(tun_, pkt.data(), pkt.size());
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) break;
        pollfd p{tun_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
      out_++;
    }
  }
}

// The listening socket stays in the namespace it was created in, after the calling thread leaves
// it.
rt::Result<std::unique_ptr<rt::TcpListener>> ListenIn(const NetNS& ns, const std::string& hostport) {
  return ns.Inside([&] { return rt::TcpListener::listen(hostport); });
}

// Connects from inside the namespace, giving up after 5 seconds.
rt::Result<std::unique_ptr<rt::FdStream>> DialIn(const NetNS& ns, const std::string& hostport) {
  return ns.Inside([&] { return rt::dial_tcp(rt::Context::background(), hostport, std::chrono::seconds(5)); });
}

}  // namespace netlab
