/*
 * Launches the simulator binary as a child process with stdout on a pipe and stderr in a file,
 * reads its first "listening " line to learn the address, and stops it with SIGTERM, falling back
 * to SIGKILL. Sim later reads the events log in its temporary directory, and run_sim runs the
 * binary to completion and captures both streams. NetNs creates and deletes a named network
 * namespace through ip, and in_netns runs a function on a thread that joined one. Every launch
 * goes through spawn and every wait through wait_child.
 */
#include "sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/rt/process.hpp"
#include "tools/gatesim/control.hpp"

extern char** environ;

namespace gatesim_test {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads one line from fd within the timeout.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  // Reads one byte at a time, so nothing past the newline is consumed; EOF or a read error gives
  // nullopt, and a timeout discards the partial line.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout
};

Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& err_path) {
  int pipefd[2];
  // Both ends are close-on-exec; the child gets the write end only as fd 1 through dup2, and the
  // parent closes its copy so EOF arrives once the child's stdout is closed.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) envs.emplace_back(*e);
  for (auto& e : extra_env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, which the "ip netns exec" prefix relies on.
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return {};
  }
  return {pid, pipefd[0]};
}

// Waits for the child up to `timeout`; its exit status, or nullopt when still running.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // Death by a signal, like a waitpid error, is reported as -1.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string sim_path() {
  const char* b = std::getenv("TW_BUILD_DIR");
  return std::string(b ? b : ".") + "/tools/gatesim/tarnwick-gatesim";
}

bool is_root() { return geteuid() == 0; }

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty; if mkdtemp fails path_ stays empty and the
  // destructor removes nothing.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/gatesim-test-XXXXXX";
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Sim::Sim(SimOptions o) {
  std::vector<std::string> argv;
  // With a namespace, the binary is started through ip netns exec, so pid_ is that of the ip
  // command.
  if (!o.netns.empty()) argv = {"ip", "netns", "exec", o.netns};
  argv.push_back(sim_path());
  argv.insert(argv.end(), {"--family", "h3c", "--events", dir_.file("events.log"), "--control", control_path()});
  if (o.default_account) argv.insert(argv.end(), {"--account", kUser, "--password", kPassword});
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  auto s = spawn(argv, o.env, dir_.file("stderr.log"));
  if (s.pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return;
  }
  pid_ = s.pid;
  // Up to 20 s for the first line; the address is the text after the 10-character "listening "
  // prefix.
  auto line = read_line(s.out, std::chrono::seconds(20));
  close(s.out);
  if (!line || line->rfind("listening ", 0) != 0) {
    ADD_FAILURE() << "simulator did not report its address; stderr:\n" << stderr_text();
    return;
  }
  addr_ = line->substr(10);
}

Sim::~Sim() { stop(); }

int Sim::stop() {
  // Safe to call again: pid_ is reset, so later calls, including the destructor's, return -1.
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  auto st = wait_child(pid_, std::chrono::seconds(15));
  // After a 15 s grace period the child is killed and the status reported is -1.
  if (!st) {
    kill(pid_, SIGKILL);
    wait_child(pid_, std::chrono::seconds(5));
    st = -1;
  }
  pid_ = -1;
  return *st;
}

std::string Sim::ctl(const std::string& cmd) {
  auto r = tools::gatesim::control_request(control_path(), cmd);
  return r ? *r : "request failed: " + r.error().message();
}

std::vector<std::string> Sim::events() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_.file("events.log")));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::optional<std::string> Sim::wait_event(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The do-while reads the log at least once even with a zero timeout; each pass rereads the whole
  // file and returns the first matching line.
  do {
    for (auto& l : events())
      if (l.find(needle) != std::string::npos) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::string Sim::stderr_text() const { return read_file(dir_.file("stderr.log")); }

Exit run_sim(const std::vector<std::string>& args) {
  TempDir d;
  std::vector<std::string> argv{sim_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto s = spawn(argv, {}, d.file("err"));
  Exit e;
  if (s.pid < 0) return e;
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Collects output until EOF or 20 s, then gives the child 2 s to exit before killing it, in
  // which case the status is -1.
  for (;;) {
    pollfd p{s.out, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(s.out, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  close(s.out);
  auto st = wait_child(s.pid, std::chrono::seconds(2));
  if (!st) {
    kill(s.pid, SIGKILL);
    wait_child(s.pid, std::chrono::seconds(5));
  }
  e.status = st.value_or(-1);
  e.out = out;
  e.err = read_file(d.file("err"));
  return e;
}

// The name combines the tag and the pid; loopback in a new namespace starts down, so it is brought
// up, ignoring the result.
NetNs::NetNs(const std::string& tag) : name_("gsim-" + tag + "-" + std::to_string(getpid())) {
  auto r = rt::run({"ip", "netns", "add", name_});
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return;
  }
  ok_ = true;
  exec({"ip", "link", "set", "lo", "up"});
}

NetNs::~NetNs() {
  if (ok_) (void)rt::run({"ip", "netns", "del", name_});
}

std::string NetNs::exec(const std::vector<std::string>& argv, int* status) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = rt::run_output(full);
  if (!r) {
    if (status) *status = -1;
    return r.error().message();
  }
  if (status) *status = r->status;
  return r->output;
}

// setns runs on a fresh, joined thread, so the caller's thread never changes namespace; fn is
// captured by reference, which holds because the thread is joined before return.
void in_netns(const std::string& name, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot join network namespace " << name;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
  t.join();
}

}  // namespace gatesim_test
