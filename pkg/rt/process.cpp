#include "pkg/rt/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/rt/text.hpp"

extern char** environ;

namespace rt {

namespace {

// stdin_fd < 0 gives the program /dev/null.
Result<RunResult> spawn_collect(const std::vector<std::string>& argv, int stdin_fd) {
  if (argv.empty()) return fail(Error("exec: no command"));
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(sys_error("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd < 0)
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return fail(sys_error(fmt::format("exec: {}", quote(argv[0])), rc));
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
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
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

}  // namespace rt
