/*
 * Handles root rights on Linux: it checks the effective user, looks for pkexec, and relaunches
 * this executable through pkexec as a detached process. RelaunchArgs decides whether the
 * environment travels as env arguments, depending on whether HasAction finds the installed action
 * naming this path. In the relaunched copy, AdoptCaller uses PKEXEC_UID to restore the calling
 * user's HOME, runtime directory and session bus.
 */
#include "pkg/privilege/privilege.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "pkg/netcfg/netcfg.hpp"

namespace privilege {

namespace {

constexpr const char* Agent = "pkexec";

rt::Result<std::string> Executable() {
  char buf[PATH_MAX + 1];
  // readlink does not add a terminator, so its returned length builds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return rt::fail(rt::sys_error("privilege: executable path", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Starts argv (argv[0] searched on the search path) so that it belongs to init rather than
// to us: the middle process ends at once and is reaped here, so the window can quit and
// nothing is left for anyone to wait for. An exec failure comes back through a pipe that
// closes unread when the exec succeeds.
rt::Error StartOrphan(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // execvp takes non-const pointers; the strings behind them stay valid in the forked copies until
  // the exec.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int p[2];
  // O_CLOEXEC closes the grandchild's write end when its exec succeeds, which is what lets the
  // parent's read end without data.
  if (::pipe2(p, O_CLOEXEC) != 0) return rt::sys_error("privilege: pipe", errno);
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return rt::sys_error("privilege: fork", e);
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    ::close(p[0]);
    sigset_t none;
    sigemptyset(&none);
    // The grandchild starts with no blocked signals instead of the calling thread's mask, which
    // exec would otherwise pass on.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t child = ::fork();
    if (child == 0) {
      ::execvp(args[0], args.data());
      // This runs only when exec failed: the errno goes to the parent, and 127 is the usual status
      // for a command that could not run.
      int e = errno;
      (void)!::write(p[1], &e, sizeof e);
      ::_exit(127);
    }
    // A failed second fork is reported the same way as a failed exec.
    if (child < 0) {
      int e = errno;
      (void)!::write(p[1], &e, sizeof e);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  int status = 0;
  // The middle process exits right after the second fork, so this wait is short; EINTR is retried.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  // This blocks until the grandchild has either exec'd, which closes its write end, or written an
  // errno.
  while ((n = ::read(p[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(p[0]);
  // Only a full errno-sized read means a failure; a shorter or empty read counts as a successful
  // start.
  if (n == static_cast<ssize_t>(sizeof child_errno)) return rt::sys_error(fmt::format("exec: \"{}\"", argv[0]), child_errno);
  return {};
}

}  // namespace

bool PlatformElevated() { return ::geteuid() == 0; }

bool PlatformAvailable() { return netcfg::LookPath(Agent); }

bool HasAction(const std::string& actions_dir, const std::string& exe) {
  std::ifstream in(actions_dir + "/" + std::string(ActionFile));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A plain substring match: the path must appear inside the annotate element exactly as written.
  // A missing file reads as empty and gives false.
  return text.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + exe + "</annotate>") != std::string::npos;
}

std::vector<std::string> RelaunchArgs(const std::string& exe, const std::vector<std::string>& args, bool own_action) {
  std::vector<std::string> out;
  // Without the program's own action, the set, non-empty carried variables are passed by running
  // env in front of the executable.
  if (!own_action) {
    out.push_back("env");
    for (auto name : CarriedEnv) {
      const char* v = std::getenv(std::string(name).c_str());
      if (v && *v) out.push_back(std::string(name) + "=" + v);
    }
  }
  out.push_back(exe);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

rt::Error PlatformRelaunch(const std::vector<std::string>& args) {
  if (!PlatformAvailable()) return rt::Error("privilege: pkexec not found");
  auto exe = Executable();
  if (!exe) return exe.error();
  std::vector<std::string> argv = {Agent};
  // pkexec is always argv[0]; the action check decides only whether the env prefix is added.
  auto rest = RelaunchArgs(*exe, args, HasAction(std::string(ActionsDir), *exe));
  argv.insert(argv.end(), rest.begin(), rest.end());
  return StartOrphan(argv);
}

void AdoptCaller() {
  const char* uid_text = std::getenv("PKEXEC_UID");
  // Without a caller id there is nothing to adopt.
  if (!uid_text || !*uid_text) return;
  char* end = nullptr;
  errno = 0;
  unsigned long uid = std::strtoul(uid_text, &end, 10);
  // Refuses trailing text and overflow; an empty string was already refused above.
  if (errno != 0 || *end != '\0') return;
  const passwd* root = ::getpwuid(0);
  // Falls back to /root when root's account entry is missing.
  std::string root_home = root && root->pw_dir ? root->pw_dir : "/root";
  const char* home = std::getenv("HOME");
  // A HOME of the user's own came through "env": keep it.
  if (home && *home && home != root_home) return;
  const passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  if (!pw || !pw->pw_dir) return;
  ::setenv("HOME", pw->pw_dir, 1);
  // Each variable is set only when it is unset and the path exists with the right type: a
  // directory for the runtime directory, a socket for the bus.
  std::string run = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (!std::getenv("XDG_RUNTIME_DIR") && ::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && ::stat((run + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + run + "/bus").c_str(), 1);
}

}  // namespace privilege
