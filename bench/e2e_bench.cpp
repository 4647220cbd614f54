// End-to-end figures of the H3C path (and the DPTech and VONE families' bulk rows in the same run): the real `tarnwick` program connected headless to the
// gateway simulator `tarnwick-gatesim` over TLS, with a kernel HTTP server behind the
// simulator's TUN backend. Needs root (network namespaces, TUN devices).
//
//   namespace "client"                          namespace "gateway"
//   curl / this program                         tarnwick-gatesim --backend tun (198.19.255.1:4443)
//   tarnwick (SOCKS5 127.0.0.1:1080,   veth     gsim TUN 198.18.0.1/24
//   HTTP 127.0.0.1:8080, or TUN)  <----------->  kernel HTTP server 0.0.0.0:80 (this program)
//   198.19.255.2/30                             198.19.255.1/30
//
// Figures:
//   - bulk download (curl -o /dev/null) through SOCKS5 in userspace mode, straight to the
//     remote address in TUN mode, and the same server without any VPN: over the veth from
//     the client namespace, and over loopback inside the gateway namespace;
//   - sequential small requests per second through SOCKS5 (this program: connect, SOCKS5
//     CONNECT, GET, read to the end, close);
//   - time per request of 50 requests on one keep-alive connection through the HTTP proxy;
//   - tarnwick's resident memory (VmRSS) idle, during the bulk download, with many
//     connections open and after they closed, and the peak of one `tarnwick --list`;
//   - where the CPU went during each bulk download: per-thread CPU of tarnwick, the
//     simulator, this program's server thread and curl.
//
// Every loop is bounded in count and time. All traffic stays inside the two namespaces; the
// client's `resolvectl` and `resolvconf` are recording stand-ins, so the host's resolver is
// never touched.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "tools/netlab/children.hpp"
#include "tools/netlab/netns.hpp"
#include "tools/netlab/tempdir.hpp"
#include "tools/netlab/servers.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* GatewayVeth = "198.19.255.1";
constexpr const char* ClientVeth = "198.19.255.2";
constexpr const char* Server = "198.18.0.1";  // the gateway's address in the tunnel network
constexpr const char* TunnelNet = "198.18.0.0/24";
constexpr int GatewayPort = 4443;

struct Options {
  uint64_t BulkBytes = 500ull << 20;
  int Requests = 2000;
  int KeepAlive = 50;
  int Connections = 500;
  std::string Mtu = "1400";
  std::string Only;  // "" = all phases; "userspace", "tun", "kernel", "dptech" or "vone"
  std::string PerfDir;  // when set: perf record of tarnwick and the simulator per bulk download
  std::string SmapsDir;  // when set: tarnwick's memory map, per mapping, at each resident figure
};

// What an interrupted run must not leave behind: the children it started (by pid), its
// namespaces and its temporary directory. A signal handler only wakes the thread that
// cleans up; children get default signal handling back when they exec.
class Cleanup {
 public:
  static Cleanup& Get() {
    static Cleanup c;
    return c;
  }
  void Start() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = [](int sig) {
      char c = static_cast<char>(sig);
      (void)!::write(Get().pipe_[1], &c, 1);
    };
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    watcher_ = std::thread([this] {
      char c = 0;
      while (::read(pipe_[0], &c, 1) < 0 && errno == EINTR) {
      }
      if (c == 0) return;  // the normal end
      std::fprintf(stderr, "e2e_bench: interrupted (signal %d), cleaning up\n", c);
      CleanAndExit(128 + c);
    });
  }
  // Ends the children, removes the namespaces and the directory, and exits.
  [[noreturn]] void CleanAndExit(int code) {
    std::lock_guard lk(mu_);
    for (pid_t p : pids_) ::kill(p, SIGTERM);
    for (int i = 0; i < 50 && !pids_.empty(); i++) {
      std::erase_if(pids_, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) == p; });
      ::usleep(100000);
    }
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (auto& n : netns_) (void)rt::run_output({"ip", "netns", "del", n});
    if (!dir_.empty()) (void)rt::run_output({"rm", "-rf", "--", dir_});
    ::_exit(code);
  }
  void Stop() {
    if (!watcher_.joinable()) return;
    char c = 0;
    (void)!::write(pipe_[1], &c, 1);
    watcher_.join();
  }
  void AddPid(pid_t p) {
    std::lock_guard lk(mu_);
    pids_.push_back(p);
  }
  void DropPid(pid_t p) {
    std::lock_guard lk(mu_);
    std::erase(pids_, p);
  }
  void AddNetns(const std::string& n) {
    std::lock_guard lk(mu_);
    netns_.push_back(n);
  }
  void SetDir(const std::string& d) {
    std::lock_guard lk(mu_);
    dir_ = d;
  }

 private:
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
  std::mutex mu_;
  std::vector<pid_t> pids_;
  std::vector<std::string> netns_;
  std::string dir_;
};

// A started child, known to the cleanup until it is stopped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& log, const std::string& what) {
    auto p = netlab::Process::Start(argv, log);
    if (!p) {
      std::fprintf(stderr, "e2e_bench: start %s: %s\n", what.c_str(), p.error().message().c_str());
      Cleanup::Get().CleanAndExit(1);
    }
    proc_ = std::move(*p);
    pid_ = proc_->Pid();
    Cleanup::Get().AddPid(pid_);
  }
  ~Child() { Stop(); }
  pid_t Pid() const { return pid_; }
  // SIGTERM, and SIGKILL when it does not end in time.
  void Stop() {
    if (!proc_) return;
    proc_.reset();
    Cleanup::Get().DropPid(pid_);
  }

 private:
  std::unique_ptr<netlab::Process> proc_;
  pid_t pid_ = -1;
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  Cleanup::Get().CleanAndExit(1);
}

template <class T>
T Must(rt::Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().message());
  return std::move(*r);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Die("cannot write " + path);
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string LoadAverage() {
  auto s = rt::trim(ReadFile("/proc/loadavg"));
  auto parts = rt::split_any(s, " ");
  if (parts.size() >= 3) return parts[0] + " " + parts[1] + " " + parts[2];
  return s;
}

// VmRSS of a process in KiB, or -1 when it cannot be read.
long RssKiB(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string k;
  while (f >> k) {
    if (k == "VmRSS:") {
      long v = -1;
      f >> v;
      return v;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

double Mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Peak resident memory (KiB) of one run of a program that ends by itself, its output
// dropped; -1 when it failed or took longer than `limit`.
long PeakRssOfRun(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int nul = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(nul, fd);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    ::execvp(av[0], av.data());
    ::_exit(127);
  }
  rusage ru{};
  int st = 0;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    pid_t got = ::wait4(pid, &st, WNOHANG, &ru);
    if (got == pid) break;
    if (got < 0 || std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &st, 0, &ru);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ru.ru_maxrss : -1;
}

// ---- per-thread CPU ----

struct ThreadCpu {
  std::string Comm;
  uint64_t Ticks = 0;  // user + system
};
using CpuSnapshot = std::map<std::string, ThreadCpu>;  // by "pid/tid"

void SnapshotProcess(CpuSnapshot& out, pid_t pid, const std::string& label) {
  std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = ReadFile(dir + "/" + e->d_name + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w && f.size() < 14) f.push_back(w);
    if (f.size() < 13) continue;
    // Fields 14 and 15 of the stat line; `rest` starts at field 3.
    uint64_t ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
    out[fmt::format("{}/{}", pid, e->d_name)] = ThreadCpu{label + ":" + comm, ticks};
  }
  closedir(d);
}

// CPU seconds per thread between two snapshots, largest first. Threads are shown by name;
// unnamed threads carry the program's name, so the thread id tells them apart.
std::vector<std::pair<std::string, double>> CpuDelta(const CpuSnapshot& before, const CpuSnapshot& after) {
  static const double Hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<std::pair<std::string, double>> out;
  for (auto& [id, t] : after) {
    uint64_t was = 0;
    if (auto it = before.find(id); it != before.end()) was = it->second.Ticks;
    if (t.Ticks > was) out.emplace_back(t.Comm + " (" + id.substr(id.find('/') + 1) + ")", static_cast<double>(t.Ticks - was) / Hz);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

double ChildCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// ---- plain socket client (runs on a thread inside the client namespace) ----

class Sock {
 public:
  explicit Sock(int fd = -1) : fd_(fd) {}
  ~Sock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sock(Sock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Sock& operator=(Sock&& o) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  int GetFd() const { return fd_; }

 private:
  int fd_;
};

std::optional<Sock> ConnectTo(const char* ip, uint16_t port) {
  Sock s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.GetFd() < 0) return std::nullopt;
  timeval tv{10, 0};
  setsockopt(s.GetFd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.GetFd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(s.GetFd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto addr = rt::IP::parse(ip);
  if (!addr) return std::nullopt;
  auto sa = rt::to_sockaddr(*addr, port);
  if (::connect(s.GetFd(), sa.get(), sa.len) != 0) return std::nullopt;
  return s;
}

bool SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvExact(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// SOCKS5 CONNECT (no authentication) to an IPv4 address; true on success.
bool SocksConnect(int fd, const char* ip, uint16_t port) {
  auto addr = rt::IP::parse(ip);
  if (!addr || !addr->is4()) return false;
  auto a = addr->as4();
  // Greeting and request in one write: the proxy answers the greeting before it reads on.
  uint8_t req[13] = {5, 1, 0, 5, 1, 0, 1, a[0], a[1], a[2], a[3], uint8_t(port >> 8), uint8_t(port)};
  if (!SendAll(fd, std::string_view(reinterpret_cast<char*>(req), sizeof req))) return false;
  uint8_t rep[12];
  if (!RecvExact(fd, rep, sizeof rep)) return false;
  return rep[0] == 5 && rep[1] == 0 && rep[2] == 5 && rep[3] == 0;
}

// Reads one HTTP/1.1 response (Content-Length or chunked body, or to the end of the
// stream); `carry` keeps bytes that belong to the next response. Returns the body size.
std::optional<uint64_t> ReadResponse(int fd, std::string& carry) {
  char buf[16384];
  auto more = [&]() -> bool {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    carry.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = carry.find("\r\n\r\n")) == std::string::npos) {
    if (carry.size() > 65536 || !more()) return std::nullopt;
  }
  std::string head = rt::to_lower(carry.substr(0, end));
  carry.erase(0, end + 4);
  if (head.rfind("http/1.1 200", 0) != 0 && head.rfind("http/1.0 200", 0) != 0) return std::nullopt;
  if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos) {
    uint64_t len = std::strtoull(head.c_str() + p + 17, nullptr, 10);
    while (carry.size() < len)
      if (!more()) return std::nullopt;
    carry.erase(0, len);
    return len;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    uint64_t total = 0;
    for (int guard = 0; guard < 100000; guard++) {
      size_t eol;
      while ((eol = carry.find("\r\n")) == std::string::npos)
        if (!more()) return std::nullopt;
      uint64_t len = std::strtoull(carry.c_str(), nullptr, 16);
      carry.erase(0, eol + 2);
      while (carry.size() < len + 2)
        if (!more()) return std::nullopt;
      carry.erase(0, len + 2);
      total += len;
      if (len == 0) return total;
    }
    return std::nullopt;
  }
  uint64_t total = carry.size();
  carry.clear();
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return total;
    total += static_cast<uint64_t>(n);
  }
}

// One small request through SOCKS5: connect, CONNECT, GET, read, close.
bool SocksRequest(const std::string& path) {
  auto s = ConnectTo("127.0.0.1", 1080);
  if (!s || !SocksConnect(s->GetFd(), Server, 80)) return false;
  if (!SendAll(s->GetFd(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, Server)))
    return false;
  std::string carry;
  return ReadResponse(s->GetFd(), carry).has_value();
}

// One small request straight to the server (kernel path or TUN mode).
bool DirectRequest(const std::string& path) {
  auto s = ConnectTo(Server, 80);
  if (!s) return false;
  if (!SendAll(s->GetFd(), fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, Server)))
    return false;
  std::string carry;
  return ReadResponse(s->GetFd(), carry).has_value();
}

struct Rate {
  int Done = 0;
  int Failed = 0;
  double Seconds = 0;
  double PerSecond() const { return Seconds > 0 ? Done / Seconds : 0; }
};

// Up to n requests one after another, for at most `limit`.
template <class F>
Rate Sequential(int n, std::chrono::seconds limit, F request) {
  Rate r;
  auto t0 = Clock::now();
  for (int i = 0; i < n && Clock::now() - t0 < limit; i++) {
    if (request())
      r.Done++;
    else if (++r.Failed > 20)
      break;
  }
  r.Seconds = SecondsSince(t0);
  return r;
}

struct KeepAlive {
  int Done = 0;
  double TotalMs = 0, FirstMs = 0, MedianMs = 0, MaxMs = 0;
  double PerRequestMs() const { return Done ? TotalMs / Done : 0; }
};

// n requests on one connection through the HTTP proxy.
KeepAlive KeepAliveRequests(int n) {
  KeepAlive k;
  auto s = ConnectTo("127.0.0.1", 8080);
  if (!s) return k;
  std::string req = fmt::format("GET http://{}/hello HTTP/1.1\r\nHost: {}\r\n\r\n", Server, Server);
  std::string carry;
  std::vector<double> each;
  auto t0 = Clock::now();
  for (int i = 0; i < n && SecondsSince(t0) < 60; i++) {
    auto t = Clock::now();
    if (!SendAll(s->GetFd(), req) || !ReadResponse(s->GetFd(), carry)) break;
    each.push_back(SecondsSince(t) * 1000);
  }
  k.TotalMs = SecondsSince(t0) * 1000;
  k.Done = static_cast<int>(each.size());
  if (!each.empty()) {
    k.FirstMs = each.front();
    std::sort(each.begin(), each.end());
    k.MedianMs = each[each.size() / 2];
    k.MaxMs = each.back();
  }
  return k;
}

// ---- the setup ----

struct Paths {
  std::string Tarnwick, Gatesim;
};

Paths FindPrograms() {
  std::string build;
  if (const char* b = std::getenv("TW_BUILD_DIR"); b && *b) {
    build = b;
  } else {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Die("cannot find my own path");
    self[n] = 0;
    std::string p(self);
    build = p.substr(0, p.rfind('/')) + "/..";  // <build>/bench/e2e_bench
  }
  Paths out{build + "/cmd/tarnwick/tarnwick", build + "/tools/gatesim/tarnwick-gatesim"};
  for (auto* exe : {&out.Tarnwick, &out.Gatesim})
    if (::access(exe->c_str(), X_OK) != 0) Die(*exe + " is not built (build the tarnwick and tarnwick-gatesim targets)");
  return out;
}

bool WaitFor(const std::string& file, const std::string& needle, std::chrono::seconds limit) {
  auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    if (ReadFile(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// What one bulk download showed.
struct Bulk {
  bool Ok = false;
  std::string Error;
  double MbPerSec = 0;  // 10^6 bytes per second
  double Seconds = 0;
  uint64_t Bytes = 0;
  long PeakRssKiB = -1;
  long IdleRssKiB = -1;  // connected, before the transfer (the other families' rows)
  std::vector<std::pair<std::string, double>> Cpu;  // seconds per thread name
  double CurlCpu = 0;
};

// curl inside `ns` (-o /dev/null) while tarnwick's RSS and every thread's CPU are sampled.
Bulk CurlBulk(const netlab::NetNS& ns, const std::vector<std::string>& curl_args, const std::string& url,
              const std::vector<std::pair<pid_t, std::string>>& watch, pid_t rss_of, const std::string& perf_prefix = {}) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.Name(), "curl", "-sS", "--max-time", "600", "-o", "/dev/null",
                                   "-w", "%{size_download} %{speed_download} %{time_total}"};
  argv.insert(argv.end(), curl_args.begin(), curl_args.end());
  argv.push_back(url);

  Bulk b;
  CpuSnapshot before, after;
  for (auto& [pid, label] : watch) SnapshotProcess(before, pid, label);
  SnapshotProcess(before, getpid(), "bench");
  std::vector<std::unique_ptr<netlab::Process>> perf;
  if (!perf_prefix.empty()) {
    for (auto& [pid, label] : watch) {
      std::string out = perf_prefix + "-" + label;
      auto p = netlab::Process::Start(
          {"perf", "record", "-q", "-g", "-F", "999", "-o", out + ".data", "-p", std::to_string(pid)}, out + ".log");
      if (p) perf.push_back(std::move(*p));
    }
    std::this_thread::sleep_for(500ms);  // attached before the first byte
  }
  double child_before = ChildCpuSeconds();

  std::atomic<bool> done{false};
  rt::Result<rt::RunResult> res = rt::fail(rt::Error("not run"));
  std::thread t([&] {
    res = rt::run_output(argv);
    done = true;
  });
  while (!done) {
    if (rss_of > 0) b.PeakRssKiB = std::max(b.PeakRssKiB, RssKiB(rss_of));
    std::this_thread::sleep_for(50ms);
  }
  t.join();
  for (auto& [pid, label] : watch) SnapshotProcess(after, pid, label);
  SnapshotProcess(after, getpid(), "bench");
  b.CurlCpu = ChildCpuSeconds() - child_before;
  perf.clear();  // SIGTERM: perf writes its data and ends
  b.Cpu = CpuDelta(before, after);

  if (!res) {
    b.Error = res.error().message();
    return b;
  }
  if (res->status != 0) {
    b.Error = "curl: " + rt::trim(res->output);
    return b;
  }
  std::istringstream in(res->output);
  double size = 0, speed = 0, total = 0;
  in >> size >> speed >> total;
  b.Bytes = static_cast<uint64_t>(size);
  b.Seconds = total;
  b.MbPerSec = speed / 1e6;
  b.Ok = b.Bytes > 0;
  if (!b.Ok) b.Error = "curl: nothing downloaded: " + rt::trim(res->output);
  return b;
}

void PrintCpu(const Bulk& b) {
  if (!b.Ok || b.Seconds <= 0) return;
  double total = b.CurlCpu;
  for (auto& [n, s] : b.Cpu) total += s;
  std::printf("    CPU during the transfer (%.1f s wall, %.1f CPU-s in all, 2 CPUs shared with other work):\n", b.Seconds,
              total);
  int shown = 0;
  for (auto& [name, s] : b.Cpu) {
    if (s < 0.05 || shown++ >= 10) continue;
    std::printf("      %-36s %6.2f s  %5.1f%% of one CPU\n", name.c_str(), s, 100 * s / b.Seconds);
  }
  std::printf("      %-36s %6.2f s  %5.1f%% of one CPU\n", "curl (process)", b.CurlCpu, 100 * b.CurlCpu / b.Seconds);
  // Per byte, which the machine's other load changes far less than the wall clock.
  std::map<std::string, double> by_program;
  for (auto& [name, s] : b.Cpu) by_program[name.substr(0, name.find(':'))] += s;
  by_program["curl"] = b.CurlCpu;
  double per = 1e8 / static_cast<double>(b.Bytes);
  std::printf("    CPU-s per 100 MB:");
  for (auto& [prog, s] : by_program) std::printf(" %s %.2f", prog.c_str(), s * per);
  std::printf("\n");
}

struct Figures {
  std::optional<Bulk> KernelVeth, KernelLoop, Userspace, Tun, DPTechUserspace, DPTechTun;
  std::optional<Bulk> VoneUserspace, VoneTun, VoneHelperUserspace, VoneHelperTun;
  std::optional<Rate> SocksRate, TunRate, KernelRate;
  std::optional<::KeepAlive> KeepAlive;
  long IdleUs = -1, IdleTun = -1, ManyConns = -1, AfterConns = -1, ListPeak = -1;
  int ManyOpened = 0;
  std::string ResolverCalls;
  std::vector<std::string> TunnelLines;  // the simulator's "tunnel closed" events
};

// The simulator's word for each tunnel it closed: packets both ways and drops.
std::vector<std::string> TunnelClosedLines(const std::string& events) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(events));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("tunnel closed", 0) == 0) out.push_back(line);
  return out;
}

// A connected tarnwick in the client namespace.
class Client {
 public:
  Client(const Paths& p, const netlab::NetNS& ns, const std::string& conf_dir, const std::string& profile,
         const std::string& log)
      : proc_({"ip", "netns", "exec", ns.Name(), p.Tarnwick, "--headless", "--config-dir", conf_dir, "--connect", profile},
              log, "tarnwick"),
        log_(log) {}
  pid_t Pid() const { return proc_.Pid(); }
  bool Connected(std::chrono::seconds limit) const { return WaitFor(log_, "[state] connected", limit); }
  std::string Log() const { return ReadFile(log_); }
  // SIGTERM: it logs out and ends.
  void Stop() { proc_.Stop(); }

 private:
  Child proc_;
  std::string log_;
};

std::string ProfilesJson(const std::string& gateway, const std::string& mtu) {
  auto profile = [&](const char* id, const char* provider, const char* name, const char* mode,
                     const char* extra = "") {
    return fmt::format(
        R"({{"id": "{}", "provider": "{}", "name": "{}", "gateway": "{}", "account": "bench",
         "fields": {{"insecure": "true", "mtu": "{}", "tun_mode": "{}"{}}}}})",
        id, provider, name, gateway, mtu, mode, extra);
  };
  const char* builtin = R"(, "tls_backend": "builtin")";
  const char* helper = R"(, "tls_backend": "helper")";
  return fmt::format(R"({{"version": 3, "profiles": [{}, {}, {}, {}, {}, {}, {}, {}], "last": "p-1"}})" "\n",
                     profile("p-1", "h3c", "bench-userspace", "userspace"), profile("p-2", "h3c", "bench-tun", "tun"),
                     profile("p-3", "dptech", "bench-dptech-userspace", "userspace"),
                     profile("p-4", "dptech", "bench-dptech-tun", "tun"),
                     profile("p-5", "vone", "bench-vone-userspace", "userspace", builtin),
                     profile("p-6", "vone", "bench-vone-tun", "tun", builtin),
                     profile("p-7", "vone", "bench-vone-helper-userspace", "userspace", helper),
                     profile("p-8", "vone", "bench-vone-helper-tun", "tun", helper));
}

// tarnwick's own CPU time per 10^9 bytes moved.
double TarnwickCpuPerGB(const Bulk& b) {
  if (!b.Ok || b.Bytes == 0) return -1;
  double s = 0;
  for (auto& [name, secs] : b.Cpu)
    if (name.rfind("tarnwick", 0) == 0) s += secs;
  return s * 1e9 / static_cast<double>(b.Bytes);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--bulk-mib") {
      o.BulkBytes = std::strtoull(next().c_str(), nullptr, 10) << 20;
    } else if (a == "--requests") {
      o.Requests = std::atoi(next().c_str());
    } else if (a == "--connections") {
      o.Connections = std::atoi(next().c_str());
    } else if (a == "--mtu") {
      o.Mtu = next();
    } else if (a == "--only") {
      o.Only = next();
    } else if (a == "--perf") {
      o.PerfDir = next();
    } else if (a == "--smaps") {
      o.SmapsDir = next();
    } else if (a == "-h" || a == "--help") {
      std::printf(
          "usage: e2e_bench [--bulk-mib N] [--requests N] [--connections N] [--mtu N] [--only userspace|tun|kernel]\n"
          "                 [--perf DIR]  (perf record of tarnwick and the simulator during each bulk download)\n"
          "                 [--smaps DIR]  (tarnwick's /proc/PID/smaps and status at each resident figure)\n");
      std::exit(0);
    } else {
      Die("unknown option " + a);
    }
  }
  if (o.BulkBytes == 0 || o.Requests <= 0 || o.Connections < 0) Die("bad option value");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "e2e_bench: needs root: it creates network namespaces, a veth pair and TUN devices\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Paths paths = FindPrograms();
  for (const char* tool : {"ip", "curl"})
    if (!rt::run_output({tool, "--version"})) Die(std::string(tool) + " is needed");
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  Cleanup::Get().Start();
  std::string load_start = LoadAverage();
  std::printf("e2e_bench: tarnwick (H3C, headless) against tarnwick-gatesim --backend tun, kernel HTTP server behind it\n");
  std::printf("load average at start: %s (%ld CPUs)\n", load_start.c_str(), sysconf(_SC_NPROCESSORS_ONLN));

  netlab::TempDir tmp("tw-e2e-bench");
  if (tmp.GetPath().empty()) Die("cannot make a temporary directory");
  Cleanup::Get().SetDir(tmp.GetPath());
  auto gw = Must(netlab::NetNS::Create(), "create the gateway namespace");
  Cleanup::Get().AddNetns(gw->Name());
  auto cl = Must(netlab::NetNS::Create(), "create the client namespace");
  Cleanup::Get().AddNetns(cl->Name());
  std::string vgw = netlab::UniqueName("twg"), vcl = netlab::UniqueName("twc");
  Must(gw->Ip({"link", "add", vgw, "type", "veth", "peer", "name", vcl, "netns", cl->Name()}), "veth");
  Must(gw->Ip({"addr", "add", std::string(GatewayVeth) + "/30", "dev", vgw}), "veth address");
  Must(gw->Ip({"link", "set", vgw, "up"}), "veth up");
  Must(cl->Ip({"addr", "add", std::string(ClientVeth) + "/30", "dev", vcl}), "veth address");
  Must(cl->Ip({"link", "set", vcl, "up"}), "veth up");

  // The remote network: the simulator's TUN device and a kernel HTTP server behind it.
  std::string password = fmt::format("bench-{}-{}", getpid(), Clock::now().time_since_epoch().count() % 1000003);
  ::setenv("GATESIM_PASSWORD", password.c_str(), 1);
  ::setenv("TARNWICK_PASSWORD", password.c_str(), 1);
  ::setenv("TARNWICK_ROUTE_PROXY_ENABLED", "false", 1);
  std::string gateway_addr = fmt::format("{}:{}", GatewayVeth, GatewayPort);
  std::string sim_out = tmp.GetPath() + "/gatesim.out", sim_events = tmp.GetPath() + "/gatesim-events.log";
  auto sim = std::make_unique<Child>(
      std::vector<std::string>{"ip", "netns", "exec", gw->Name(), paths.Gatesim, "--family", "h3c", "--listen",
                               gateway_addr, "--backend", "tun", "--tun-name", netlab::UniqueName("tws"), "--account",
                               "bench", "--net", TunnelNet, "--routes", TunnelNet, "--events", sim_events},
      sim_out, "tarnwick-gatesim");
  if (!WaitFor(sim_out, "listening ", 20s)) Die("the simulator did not start: " + ReadFile(sim_out));
  auto server = Must(netlab::KernelServer::Start(*gw, "0.0.0.0:80", netlab::KernelServer::Mode::Http),
                     "start the kernel HTTP server");

  // Recording stand-ins for the resolver tools, first on tarnwick's PATH.
  std::string stubs = tmp.GetPath() + "/bin", calls = tmp.GetPath() + "/resolver-calls.log";
  ::mkdir(stubs.c_str(), 0700);
  for (const char* tool : {"resolvectl", "resolvconf"})
    WriteFile(stubs + "/" + tool, fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\ncat >/dev/null\nexit 0\n", tool, calls),
              0700);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (stubs + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);

  std::string conf = tmp.GetPath() + "/config";
  ::mkdir(conf.c_str(), 0700);
  Figures fig;
  WriteFile(conf + "/profiles.json", ProfilesJson(gateway_addr, opt.Mtu), 0600);
  // What a script pays for asking the program anything: it starts, reads the store, ends.
  fig.ListPeak = PeakRssOfRun({paths.Tarnwick, "--config-dir", conf, "--list"}, 30s);

  std::string bulk_url = fmt::format("http://{}/bytes/{}", Server, opt.BulkBytes);
  std::printf("bulk download: %llu MiB; sequential requests: %d; keep-alive requests: %d; profile MTU %s\n\n",
              static_cast<unsigned long long>(opt.BulkBytes >> 20), opt.Requests, opt.KeepAlive, opt.Mtu.c_str());
  std::vector<std::pair<pid_t, std::string>> watch_sim = {{sim->Pid(), "gatesim"}};
  auto want = [&](const char* phase) { return opt.Only.empty() || opt.Only == phase; };
  auto perf_prefix = [&](const char* phase) { return opt.PerfDir.empty() ? std::string() : opt.PerfDir + "/" + phase; };
  if (!opt.PerfDir.empty()) ::mkdir(opt.PerfDir.c_str(), 0700);
  if (!opt.SmapsDir.empty()) ::mkdir(opt.SmapsDir.c_str(), 0700);
  // Where a resident figure's memory sits, mapping by mapping, for reading afterwards.
  auto keep_map = [&](pid_t pid, const char* when) {
    if (opt.SmapsDir.empty()) return;
    for (const char* f : {"smaps", "status"})
      WriteFile(fmt::format("{}/{}.{}", opt.SmapsDir, when, f), ReadFile(fmt::format("/proc/{}/{}", pid, f)), 0600);
  };

  // -- the kernel path, no VPN: the same server over the veth, and over loopback --
  if (want("kernel")) {
    std::printf("[kernel] no VPN: the same server over the veth (client namespace) and over loopback\n");
    Must(cl->Ip({"route", "add", TunnelNet, "via", GatewayVeth}), "route to the server");
    fig.KernelVeth = CurlBulk(*cl, {}, bulk_url, {}, -1);
    fig.KernelRate = cl->Inside([&] { return Sequential(opt.Requests, 60s, [] { return DirectRequest("/hello"); }); });
    fig.KernelLoop =
        CurlBulk(*gw, {}, fmt::format("http://127.0.0.1/bytes/{}", opt.BulkBytes), {}, -1);
    Must(cl->Ip({"route", "del", TunnelNet, "via", GatewayVeth}), "route to the server");
    PrintCpu(*fig.KernelVeth);
  }

  // -- userspace mode: SOCKS5 and HTTP proxies --
  if (want("userspace")) {
    std::printf("[userspace] tarnwick --headless, tun_mode userspace, proxies 127.0.0.1:1080 and :8080\n");
    Client c(paths, *cl, conf, "bench-userspace", tmp.GetPath() + "/tarnwick-userspace.log");
    if (!c.Connected(60s)) Die("tarnwick did not connect in userspace mode:\n" + c.Log());
    // The proxies open right after the state line; the first request also warms up.
    bool up = false;
    for (auto t0 = Clock::now(); !up && Clock::now() - t0 < 30s;) {
      up = cl->Inside([] { return SocksRequest("/hello"); });
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) Die("no request went through the SOCKS5 proxy:\n" + c.Log());
    std::this_thread::sleep_for(2s);
    fig.IdleUs = RssKiB(c.Pid());
    keep_map(c.Pid(), "idle-userspace");

    std::vector<std::pair<pid_t, std::string>> watch = {{c.Pid(), "tarnwick"}, {sim->Pid(), "gatesim"}};
    fig.Userspace = CurlBulk(*cl, {"--socks5", "127.0.0.1:1080"}, bulk_url, watch, c.Pid(), perf_prefix("userspace"));
    PrintCpu(*fig.Userspace);

    fig.SocksRate = cl->Inside([&] { return Sequential(opt.Requests, 60s, [] { return SocksRequest("/hello"); }); });
    fig.KeepAlive = cl->Inside([&] { return KeepAliveRequests(opt.KeepAlive); });
    keep_map(c.Pid(), "requests-userspace");

    // Many connections at once: each one a finished SOCKS5 CONNECT, so a TCP connection
    // through the tunnel, held open.
    if (opt.Connections > 0) {
      std::vector<Sock> open;
      cl->Inside([&] {
        auto t0 = Clock::now();
        for (int i = 0; i < opt.Connections && Clock::now() - t0 < 60s; i++) {
          auto s = ConnectTo("127.0.0.1", 1080);
          if (!s || !SocksConnect(s->GetFd(), Server, 80)) break;
          open.push_back(std::move(*s));
        }
      });
      fig.ManyOpened = static_cast<int>(open.size());
      std::this_thread::sleep_for(1s);
      fig.ManyConns = RssKiB(c.Pid());
      keep_map(c.Pid(), "many-userspace");
      open.clear();
      std::this_thread::sleep_for(3s);
      fig.AfterConns = RssKiB(c.Pid());
      keep_map(c.Pid(), "after-userspace");
    }
    c.Stop();
  }

  // -- TUN mode: straight to the remote address through the client's TUN interface --
  if (want("tun")) {
    std::printf("[tun] tarnwick --headless, tun_mode tun (routes through its TUN interface)\n");
    Client c(paths, *cl, conf, "bench-tun", tmp.GetPath() + "/tarnwick-tun.log");
    if (!c.Connected(60s)) Die("tarnwick did not connect in TUN mode:\n" + c.Log());
    bool up = false;
    for (auto t0 = Clock::now(); !up && Clock::now() - t0 < 30s;) {
      up = cl->Inside([] { return DirectRequest("/hello"); });
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) Die("no request went through the TUN interface:\n" + c.Log());
    std::this_thread::sleep_for(2s);
    fig.IdleTun = RssKiB(c.Pid());
    keep_map(c.Pid(), "idle-tun");
    std::vector<std::pair<pid_t, std::string>> watch = {{c.Pid(), "tarnwick"}, {sim->Pid(), "gatesim"}};
    fig.Tun = CurlBulk(*cl, {}, bulk_url, watch, c.Pid(), perf_prefix("tun"));
    PrintCpu(*fig.Tun);
    fig.TunRate = cl->Inside([&] { return Sequential(opt.Requests, 60s, [] { return DirectRequest("/hello"); }); });
    c.Stop();
    fig.ResolverCalls = rt::trim(ReadFile(calls));
  }

  std::this_thread::sleep_for(500ms);
  fig.TunnelLines = TunnelClosedLines(sim_events);

  // -- the other families in the same run: each with its own simulator in place of the H3C
  // one (the remote network is the same TUN device's), the same server, the same transfers --
  // A helper program the client starts counts as the client's: its name is put under
  // "tarnwick" so the CPU per GB includes it.
  auto family_bulk = [&](const std::string& family, const std::string& label, const std::string& profile, bool tun_mode, const char* phase) -> std::optional<Bulk> {
    std::printf("[%s] tarnwick --headless, profile %s\n", label.c_str(), profile.c_str());
    Client c(paths, *cl, conf, profile, tmp.GetPath() + "/tarnwick-" + profile + ".log");
    if (!c.Connected(60s)) Die("tarnwick did not connect to the " + family + " gateway:\n" + c.Log());
    bool up = false;
    for (auto t0 = Clock::now(); !up && Clock::now() - t0 < 30s;) {
      up = cl->Inside([&] { return tun_mode ? DirectRequest("/hello") : SocksRequest("/hello"); });
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) Die("no request went through the " + label + " path:\n" + c.Log());
    std::this_thread::sleep_for(2s);
    long idle = RssKiB(c.Pid());
    keep_map(c.Pid(), (std::string("idle-") + phase).c_str());
    std::vector<std::pair<pid_t, std::string>> watch = {{c.Pid(), "tarnwick"}, {sim->Pid(), "gatesim"}};
    for (pid_t child : netlab::ChildPids(c.Pid())) watch.emplace_back(child, "tarnwick-helper");
    auto b = CurlBulk(*cl, tun_mode ? std::vector<std::string>{} : std::vector<std::string>{"--socks5", "127.0.0.1:1080"},
                      bulk_url, watch, c.Pid(), perf_prefix(phase));
    b.IdleRssKiB = idle;
    PrintCpu(b);
    c.Stop();
    return b;
  };
  auto family_sim = [&](const std::string& family, std::vector<std::string> extra) {
    sim->Stop();
    std::string out = tmp.GetPath() + "/gatesim-" + family + ".out";
    std::vector<std::string> argv{"ip", "netns", "exec", gw->Name(), paths.Gatesim, "--family", family, "--listen",
                                  gateway_addr, "--backend", "tun", "--tun-name", netlab::UniqueName("tws"),
                                  "--account", "bench", "--net", TunnelNet, "--routes", TunnelNet, "--events",
                                  tmp.GetPath() + "/gatesim-" + family + "-events.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim = std::make_unique<Child>(argv, out, "tarnwick-gatesim");
    if (!WaitFor(out, "listening ", 20s)) Die("the " + family + " simulator did not start: " + ReadFile(out));
  };
  if (want("dptech")) {
    family_sim("dptech", {});
    fig.DPTechUserspace = family_bulk("dptech", "dptech userspace", "bench-dptech-userspace", false, "dptech-userspace");
    fig.DPTechTun = family_bulk("dptech", "dptech tun", "bench-dptech-tun", true, "dptech-tun");
  }
  if (want("vone")) {
    // TLS 1.0 only, as the gateways that need the helper speak; no captcha, nobody to answer it.
    family_sim("vone", {"--tls", "1.0", "--captcha", "off"});
    fig.VoneUserspace = family_bulk("vone", "vone userspace, in-process TLS", "bench-vone-userspace", false, "vone-userspace");
    fig.VoneTun = family_bulk("vone", "vone tun, in-process TLS", "bench-vone-tun", true, "vone-tun");
    fig.VoneHelperUserspace =
        family_bulk("vone", "vone userspace, helper", "bench-vone-helper-userspace", false, "vone-helper-userspace");
    fig.VoneHelperTun = family_bulk("vone", "vone tun, helper", "bench-vone-helper-tun", true, "vone-helper-tun");
  }

  // -- the table --
  auto bulk_text = [](const std::optional<Bulk>& b) {
    if (!b) return std::string("-");
    return b->Ok ? fmt::format("{:.1f} MB/s", b->MbPerSec) : "failed";
  };
  auto mark = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\n%-46s %-14s %-12s %-8s %s\n", "figure", "measured", "target", "", "established client (lwIP SOCKS)");
  auto row = [](const std::string& name, const std::string& v, const std::string& target, const std::string& verdict,
                const std::string& ref) {
    std::printf("%-46s %-14s %-12s %-8s %s\n", name.c_str(), v.c_str(), target.c_str(), verdict.c_str(), ref.c_str());
  };
  if (fig.Userspace)
    row("userspace bulk, SOCKS5 (curl)", bulk_text(fig.Userspace), ">= 100 MB/s",
        mark(fig.Userspace->Ok && fig.Userspace->MbPerSec >= 100), "21.5 MB/s");
  if (fig.Tun)
    row("TUN-mode bulk, direct (curl)", bulk_text(fig.Tun), ">= 100 MB/s", mark(fig.Tun->Ok && fig.Tun->MbPerSec >= 100),
        "42.7 MB/s");
  if (fig.DPTechUserspace)
    row("DPTech userspace bulk, SOCKS5 (curl)", bulk_text(fig.DPTechUserspace), "", "", "");
  if (fig.DPTechTun) row("DPTech TUN-mode bulk, direct (curl)", bulk_text(fig.DPTechTun), "", "", "");
  if (fig.VoneUserspace) row("VONE userspace bulk, in-process TLS", bulk_text(fig.VoneUserspace), "", "", "");
  if (fig.VoneTun) row("VONE TUN-mode bulk, in-process TLS", bulk_text(fig.VoneTun), "", "", "");
  if (fig.VoneHelperUserspace) row("VONE userspace bulk, helper", bulk_text(fig.VoneHelperUserspace), "", "", "");
  if (fig.VoneHelperTun) row("VONE TUN-mode bulk, helper", bulk_text(fig.VoneHelperTun), "", "", "");
  using IdleRow = std::pair<const char*, const std::optional<Bulk>*>;
  for (auto [name, b] : {IdleRow{"DPTech userspace", &fig.DPTechUserspace}, IdleRow{"DPTech TUN mode", &fig.DPTechTun},
                         IdleRow{"VONE userspace", &fig.VoneUserspace}, IdleRow{"VONE TUN mode", &fig.VoneTun}})
    if (*b && (*b)->IdleRssKiB >= 0)
      row(fmt::format("tarnwick resident, idle ({})", name), fmt::format("{:.1f} MiB", Mib((*b)->IdleRssKiB)), "", "", "");
  // tarnwick's CPU per GB, DPTech against H3C in the same mode of the same run.
  auto cpu_row = [&](const std::string& mode, const std::optional<Bulk>& h3c, const std::optional<Bulk>& dp,
                     const char* family = "DPTech") {
    if (!dp) return;
    double d = TarnwickCpuPerGB(*dp), h = h3c ? TarnwickCpuPerGB(*h3c) : -1;
    std::string ratio = h > 0 && d >= 0 ? fmt::format(" ({:.2f}x H3C)", d / h) : "";
    row(fmt::format("tarnwick CPU-s per GB, {}: {}", mode, family), d >= 0 ? fmt::format("{:.2f}{}", d, ratio) : "failed",
        h > 0 ? fmt::format("<= {:.2f}", 1.3 * h) : "", h > 0 && d >= 0 ? mark(d <= 1.3 * h) : "",
        h > 0 ? fmt::format("H3C {:.2f}", h) : "");
  };
  cpu_row("userspace", fig.Userspace, fig.DPTechUserspace);
  cpu_row("TUN mode", fig.Tun, fig.DPTechTun);
  cpu_row("userspace", fig.Userspace, fig.VoneUserspace, "VONE");
  cpu_row("TUN mode", fig.Tun, fig.VoneTun, "VONE");
  cpu_row("userspace", fig.Userspace, fig.VoneHelperUserspace, "VONE+helper");
  cpu_row("TUN mode", fig.Tun, fig.VoneHelperTun, "VONE+helper");
  if (fig.SocksRate)
    row(fmt::format("sequential requests, SOCKS5 ({} done)", fig.SocksRate->Done),
        fmt::format("{:.0f} /s", fig.SocksRate->PerSecond()), ">= 1,400 /s",
        mark(fig.SocksRate->Failed == 0 && fig.SocksRate->PerSecond() >= 1400), "1,363 /s");
  if (fig.KeepAlive)
    row(fmt::format("keep-alive request, HTTP proxy ({} on 1 conn)", fig.KeepAlive->Done),
        fig.KeepAlive->Done ? fmt::format("{:.3f} ms", fig.KeepAlive->PerRequestMs()) : "failed", "<= 1 ms",
        mark(fig.KeepAlive->Done == 50 && fig.KeepAlive->PerRequestMs() <= 1.0), "43.9 ms");
  if (fig.IdleUs >= 0)
    row("tarnwick resident, idle (userspace)", fmt::format("{:.1f} MiB", Mib(fig.IdleUs)), "<= 12 MB",
        mark(static_cast<double>(fig.IdleUs) * 1024 <= 12e6), "17.5 MB");
  if (fig.ListPeak >= 0) row("tarnwick --list, peak resident", fmt::format("{:.1f} MiB", Mib(fig.ListPeak)), "", "", "");
  if (fig.Userspace && fig.Userspace->PeakRssKiB >= 0)
    row("tarnwick resident, peak during SOCKS5 bulk", fmt::format("{:.1f} MiB", Mib(fig.Userspace->PeakRssKiB)), "", "",
        "");
  if (fig.ManyConns >= 0)
    row(fmt::format("tarnwick resident, {} SOCKS5 conns open", fig.ManyOpened), fmt::format("{:.1f} MiB", Mib(fig.ManyConns)),
        "", "", "");
  if (fig.AfterConns >= 0)
    row("tarnwick resident, after they closed", fmt::format("{:.1f} MiB", Mib(fig.AfterConns)), "", "", "");
  if (fig.IdleTun >= 0) row("tarnwick resident, idle (TUN mode)", fmt::format("{:.1f} MiB", Mib(fig.IdleTun)), "", "", "");
  if (fig.Tun && fig.Tun->PeakRssKiB >= 0)
    row("tarnwick resident, peak during TUN bulk", fmt::format("{:.1f} MiB", Mib(fig.Tun->PeakRssKiB)), "", "", "");
  if (fig.TunRate)
    row("sequential requests, TUN mode (direct)", fmt::format("{:.0f} /s", fig.TunRate->PerSecond()), "", "", "");
  if (fig.KernelVeth) row("kernel path, no VPN: bulk over the veth", bulk_text(fig.KernelVeth), "", "", "");
  if (fig.KernelLoop) row("kernel path, no VPN: bulk over loopback", bulk_text(fig.KernelLoop), "", "", "");
  if (fig.KernelRate)
    row("kernel path, no VPN: sequential requests", fmt::format("{:.0f} /s", fig.KernelRate->PerSecond()), "", "", "");
  if (fig.KeepAlive && fig.KeepAlive->Done)
    std::printf("keep-alive detail: first %.3f ms, median %.3f ms, slowest %.3f ms\n", fig.KeepAlive->FirstMs,
                fig.KeepAlive->MedianMs, fig.KeepAlive->MaxMs);
  for (auto* b : {&fig.Userspace, &fig.Tun, &fig.DPTechUserspace, &fig.DPTechTun, &fig.VoneUserspace, &fig.VoneTun,
                  &fig.VoneHelperUserspace, &fig.VoneHelperTun, &fig.KernelVeth, &fig.KernelLoop})
    if (*b && !(*b)->Ok) std::printf("bulk failure: %s\n", (*b)->Error.c_str());
  for (auto& l : fig.TunnelLines) std::printf("simulator: %s (rx: packets from the client, tx: to it)\n", l.c_str());
  if (!fig.ResolverCalls.empty())
    std::printf("resolver stand-ins were called (host resolver untouched): %s\n",
                rt::trim(fig.ResolverCalls.substr(0, fig.ResolverCalls.find('\n'))).c_str());
  std::printf("MB = 10^6 bytes; MiB = 2^20 bytes (VmRSS). load average at end: %s\n", LoadAverage().c_str());
  (void)server;
  sim->Stop();
  Cleanup::Get().Stop();
  return 0;
}
