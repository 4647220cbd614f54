#include "pkg/rt/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/rt/file.hpp"
#include "pkg/rt/text.hpp"

extern char** environ;

namespace rt {

namespace {

// Direct system calls: this C library's wrappers for them are not usable from C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Starts argv with the given descriptors as its standard input, output and error. A
// negative `in` gives the program /dev/null, a negative `err` leaves it this process's
// standard error. Every other descriptor of ours is close-on-exec and stays behind.
Result<pid_t> spawn(const std::vector<std::string>& argv, int in, int out, int err, const ProgramFile* program = nullptr) {
  if (argv.empty()) return fail(Error("exec: no command"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opened file itself is what starts, through its descriptor; the descriptor stays open
  // across the start (a dup onto itself clears close-on-exec), so that an interpreter named
  // by a script's first line can open it too.
  std::string exec_path;
  if (program) {
    exec_path = fmt::format("/proc/self/fd/{}", program->fd());
    posix_spawn_file_actions_adddup2(&fa, program->fd(), program->fd());
  }
  if (in < 0)
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  // The program starts with default signal handling whatever this process blocks or ignores
  // (the headless runner blocks SIGINT and SIGTERM in every thread).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = program ? posix_spawn(&pid, exec_path.c_str(), &fa, &attr, args.data(), environ)
                   : posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(sys_error(fmt::format("exec: {}", quote(argv[0])), rc));
  return pid;
}

// stdin_fd < 0 gives the program /dev/null.
Result<RunResult> spawn_collect(const std::vector<std::string>& argv, int stdin_fd) {
  if (argv.empty()) return fail(Error("exec: no command"));
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(sys_error("pipe", errno));
  auto pid = spawn(argv, stdin_fd, p[1], p[1]);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return fail(pid.error());
  }
  RunResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(p[0]);
  int st = 0;
  while (waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace

Result<RunResult> run_output(const std::vector<std::string>& argv) { return spawn_collect(argv, -1); }

Result<RunResult> run_output(const std::vector<std::string>& argv, std::string_view input) {
  // The input goes through an in-memory file rather than a pipe, so a program that writes
  // a lot before reading its input can never deadlock against us.
  int fd = memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return fail(sys_error("memfd_create", errno));
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(sys_error("write stdin", e));
    }
    off += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return fail(sys_error("lseek stdin", e));
  }
  auto r = spawn_collect(argv, fd);
  ::close(fd);
  return r;
}

Result<std::string> run(const std::vector<std::string>& argv) {
  auto r = run_output(argv);
  if (!r) return fail(r.error());
  if (r->status != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return fail(errorf("{}: exit status {}: {}", cmd, r->status, trim(r->output)));
  }
  return std::move(r->output);
}

// ---- programs opened once ----

Result<std::shared_ptr<const ProgramFile>> ProgramFile::adopt(int fd, std::string name) {
  std::shared_ptr<const ProgramFile> f(new ProgramFile(std::move(name), fd));
  auto refused = [&](std::string_view why) { return fail(errorf("exec: {}: {}", quote(f->path_), why)); };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(sys_error(fmt::format("exec: {}", quote(f->path_)), errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  if ((st.st_mode & 0111) == 0) return refused("not executable");
  if (!changeable_only_by_root_or_user(st)) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return refused(fmt::format("owned by uid {}, neither root nor this user (uid {})", st.st_uid, ::geteuid()));
    return refused("writable by others");
  }
  return f;
}

Result<std::shared_ptr<const ProgramFile>> ProgramFile::open_trusted(const std::string& path) {
  // Non-blocking: a FIFO in the program's place must not hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(sys_error(fmt::format("exec: {}", quote(path)), errno));
  return adopt(fd, path);
}

ProgramFile::~ProgramFile() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- long-lived programs ----

std::string ExitStatus::text() const {
  if (signal != 0) return fmt::format("signal {} ({})", signal, strsignal(signal));
  return fmt::format("exit status {}", code);
}

Result<std::unique_ptr<Child>> Child::start(const std::vector<std::string>& argv, ChildOptions opts) {
  // One socket pair carries both directions: our end gets socket deadlines, a close() that
  // wakes a blocked reader and a half-close that ends the program's input.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(sys_error("socketpair", errno));
  auto io = std::make_unique<FdStream>(sv[0]);
  int err_pipe[2] = {-1, -1};
  if (opts.stderr_line && pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(sv[1]);
    return fail(sys_error("pipe", e));
  }
  auto pid = spawn(argv, sv[1], sv[1], err_pipe[1], opts.program.get());
  ::close(sv[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (!pid) {
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return fail(pid.error());
  }
  int pidfd = pidfd_open(*pid);
  if (pidfd < 0) {
    int e = errno;
    // Nobody else reaps our children, so the PID still names this program.
    ::kill(*pid, SIGKILL);
    while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    return fail(sys_error("pidfd_open", e));
  }
  std::unique_ptr<Child> c(new Child(*pid, pidfd, std::move(io)));
  if (err_pipe[0] >= 0) {
    c->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->stop_fd_ < 0) {
      int e = errno;
      ::close(err_pipe[0]);
      return fail(sys_error("eventfd", e));  // the destructor ends the program
    }
    c->stderr_relay_ = std::thread([raw = c.get(), fd = err_pipe[0], sink = std::move(opts.stderr_line)] {
      raw->relay_stderr(fd, sink);
    });
  }
  return c;
}

void Child::relay_stderr(int fd, const Logf& sink) {
  pthread_setname_np(pthread_self(), "child-stderr");
  // Lines longer than this reach the sink in pieces, so a program without line ends cannot
  // make us hold its whole output.
  constexpr size_t max_line = 4096;
  std::string line;
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    sink(line);
    line.clear();
  };
  auto take = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (p[i] == '\n') {
        emit();
        continue;
      }
      line.push_back(p[i]);
      if (line.size() >= max_line) emit();
    }
  };
  char buf[4096];
  bool stopping = false;
  for (;;) {
    // After the stop signal only what is already in the pipe is read: a grandchild that keeps
    // the pipe open must not hold us.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(p, stopping ? 1 : 2, stopping ? 0 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (!stopping && (p[1].revents & POLLIN)) {
      stopping = true;
      continue;
    }
    if (r == 0) break;  // stopping and nothing left
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take(buf, static_cast<size_t>(n));
  }
  if (!line.empty()) emit();
  ::close(fd);
}

void Child::signal(int sig) {
  std::lock_guard lk(mu_);
  if (!status_) pidfd_send_signal(pidfd_, sig);
}

void Child::close() {
  // The signal goes first: closing the pipes first lets a program that ends on end of input
  // exit by itself, racing the kill, so the caller could not tell how it ended.
  signal(SIGKILL);
  io_->close();
}

Result<ExitStatus> Child::wait(Duration timeout) {
  auto deadline = timeout >= std::chrono::hours(24 * 365) ? TimePoint::max() : Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (status_) return *status_;
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        ExitStatus es;
        if (WIFEXITED(st)) es.code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) es.signal = WTERMSIG(st);
        status_ = es;
        return es;
      }
      if (r < 0 && errno != EINTR) return fail(sys_error("wait", errno));
    }
    int ms = -1;
    if (deadline != TimePoint::max()) {
      auto left = deadline - Clock::now();
      if (left <= Duration::zero()) return fail(ErrTimeout);
      ms = static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000000));
    }
    // The pidfd turns readable when the program ends; waitpid above then collects it.
    pollfd p{pidfd_, POLLIN, 0};
    (void)::poll(&p, 1, ms);
  }
}

std::optional<ExitStatus> Child::exit_status() const {
  std::lock_guard lk(mu_);
  return status_;
}

Child::~Child() {
  close();
  // SIGKILL cannot be refused; the bound only guards against a program stuck in the kernel.
  (void)wait(std::chrono::seconds(30));
  if (stderr_relay_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    stderr_relay_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  ::close(pidfd_);
}

Error raise_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return sys_error("getrlimit", errno);
  if (rl.rlim_cur == rl.rlim_max) return {};
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return sys_error("setrlimit", errno);
  return {};
}

}  // namespace rt
