/*
 * Parses the command line and sends each run to one of four ends: importing an export file,
 * listing saved profiles, the window, or a headless connection. For a headless run, RunHeadless
 * picks a profile and a password and gathers route-proxy options from the store and the
 * environment. It then connects with a StdoutObserver, which prints logs and states to stdout and
 * takes captcha answers from stdin. When a stop request comes, it disconnects, cancels any open
 * question and waits, with a time limit, for the observer to see the session end. Run removes the
 * password variable and blocks SIGINT/SIGTERM before any thread starts, so that the StopRequests
 * lambdas can take the signals with sigwait.
 */
#include "cmd/tarnwick/app.hpp"
#include "cmd/tarnwick/window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <cstdlib>
#include <iostream>
#include <map>
#include <span>
#include <thread>

#include "pkg/core/captcha.hpp"
#include "pkg/core/core.hpp"
#include "pkg/providers/base/runner.hpp"
#include "pkg/providers/base/tasks.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/secrets/secrets.hpp"
#include "pkg/store/store.hpp"

#ifndef TW_VERSION
#define TW_VERSION "0.0.0"
#endif

namespace cmd::tarnwick {

// Printed by --version as "tarnwick <Version>".
const std::string_view Version = TW_VERSION;

namespace {

// Used only by Usage; ParseOptions keeps its own maps of names to fields, so adding a flag means
// adding it both there and here.
struct FlagDef {
  const char* Name;
  bool IsBool;
  const char* Help;
};

// Alphabetical, as the usage lists them.
const FlagDef Flags[] = {
    {"config-dir", false, "override the config directory (profiles/log/PAC)"},
    {"connect", false, "auto-connect the saved profile with this id or name"},
    {"elevated", true, "internal: set when relaunched with elevated privileges"},
    {"headless", true, "connect without the GUI (for scripts/remote sessions)"},
    {"import", false, "add the profiles of an export file to the saved profiles, list them and exit"},
    {"list", true, "list saved profiles and exit"},
    {"password", false, "password for headless mode (otherwise $TARNWICK_PASSWORD or the keyring)"},
    {"profile", false, "preselect the saved profile with this id or name"},
    {"version", true, "print the version and exit"},
};

// Flags that take a value are shown as "--name string", with the help text on the next line after
// a tab.
void Usage(std::ostream& err) {
  err << "Usage of tarnwick:\n";
  for (auto& f : Flags) {
    err << "  --" << f.Name << (f.IsBool ? "" : " string") << "\n    \t" << f.Help << "\n";
  }
}

// Accepts exactly these twelve spellings; anything else, such as "yes", gives nullopt, which
// ParseOptions reports as a parse error.
std::optional<bool> ParseBool(std::string_view v) {
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto s : t)
    if (v == s) return true;
  for (auto s : f)
    if (v == s) return false;
  return std::nullopt;
}

// Loops over partial writes and retries on EINTR. Any other error, or a write of zero bytes,
// returns false, possibly after part of the data went out. An empty span returns true without
// calling write.
bool WriteAll(int fd, std::span<const char> s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// One write per event, so lines from concurrent provider tasks never mix.
void WriteOut(const std::string& s) { (void)WriteAll(STDOUT_FILENO, s); }

// An unset variable and an empty one both give "", so callers treat them the same.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The value, and the variable gone from the environment: every program this one starts
// (helpers, `ip`, pkexec, the desktop's tools) inherits the environment, and a password
// has no business there.
std::string TakeEnv(const char* name) {
  std::string v = EnvOr(name);
  ::unsetenv(name);
  return v;
}

}  // namespace

// Returns 0 on success, -1 after printing help, and 2 after printing an error and the usage.
// "-name" and "--name" are the same flag, and "name=value" is split at the first '='. For example,
// {"--connect", "work", "--headless"} sets Connect to "work" and Headless to true. Whatever
// follows the options is ignored.
int ParseOptions(const std::vector<std::string>& args, Options& opt, std::ostream& err) {
  std::map<std::string, std::string*> strs = {{"config-dir", &opt.ConfigDir}, {"connect", &opt.Connect},
                                              {"import", &opt.Import},     {"password", &opt.Password}, {"profile", &opt.Profile}};
  std::map<std::string, bool*> bools = {{"elevated", &opt.Elevated}, {"headless", &opt.Headless}, {"list", &opt.List},
                                         {"version", &opt.Version}};
  auto fail_with = [&](const std::string& msg) {
    err << msg << "\n";
    Usage(err);
    return 2;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // The size check makes a lone "-" or an empty argument end the options as well.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    // Rejects forms such as "---x" and "--=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail_with("bad flag syntax: " + a);
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(err);
      return -1;
    }
    // A bool flag is only set false with "=false"; "-list false" sets List to true, and "false"
    // then ends the options as the first non-option.
    if (auto b = bools.find(name); b != bools.end()) {
      if (!has_value) {
        *b->second = true;
        continue;
      }
      auto v = ParseBool(value);
      if (!v) return fail_with("invalid boolean value " + rt::quote(value) + " for -" + name + ": parse error");
      *b->second = *v;
      continue;
    }
    if (auto s = strs.find(name); s != strs.end()) {
      // Without '=', the next argument is the value, taken as given even if it starts with '-':
      // "--password -x" sets the password to "-x". A value flag given last is an error.
      if (!has_value) {
        if (i + 1 >= args.size()) return fail_with("flag needs an argument: -" + name);
        value = args[++i];
      }
      *s->second = value;
      continue;
    }
    return fail_with("flag provided but not defined: -" + name);
  }
  return 0;
}

// Prints one line per profile, padded to columns of 8, 20 and 28 characters. A '*' marks the
// profile whose ID equals the store's Last(). Returns 1 only when the store cannot be opened.
int RunList(std::ostream& out, std::ostream& err) {
  auto st = store::Open();
  if (!st) {
    err << "error: " << st.error().message() << "\n";
    return 1;
  }
  auto last = (*st)->Last();
  for (auto& p : (*st)->Profiles()) {
    std::string line = (!last.empty() && p.ID == last) ? "*" : " ";
    line += " " + rt::pad_right(p.Provider, 8) + " " + rt::pad_right(p.Name, 20) + " " + rt::pad_right(p.Gateway, 28) +
            " " + p.Account + "\n";
    out << line;
  }
  out.flush();
  return 0;
}

// The whole file is read into memory first so that the same bytes can be fed to both the trial
// import and the real one.
int RunImport(const std::string& path, std::ostream& out, std::ostream& err) {
  auto fail_with = [&](const rt::Error& e) {
    err << "error: " << e.message() << "\n";
    return 1;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_with(rt::sys_error(fmt::format("import: open {}", path), errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail_with(rt::sys_error(fmt::format("import: read {}", path), errno));

  // A trial run on an empty store in a private directory: a file that does not decode, or
  // holds no profile worth taking, is refused before the user's store is touched.
  char scratch_tpl[] = "/tmp/tarnwick-import-XXXXXX";
  const char* scratch = ::mkdtemp(scratch_tpl);
  if (!scratch) return fail_with(rt::sys_error("import: temporary directory", errno));
  // Starts at 0, then holds either the trial import's count or the error from opening the trial
  // store.
  rt::Result<int> trial_count = 0;
  {
    auto trial = store::OpenAt(std::string(scratch) + "/profiles.json");
    if (trial) {
      std::istringstream trial_in(data);
      trial_count = (*trial)->Import(trial_in);
    } else {
      trial_count = rt::fail(trial.error());
    }
  }
  std::error_code ec;
  // The scratch directory is removed before the result is checked, so it goes on every path;
  // errors from removing it are ignored.
  std::filesystem::remove_all(scratch, ec);
  if (!trial_count) return fail_with(rt::wrap(trial_count.error(), "import: {}", path));
  // A file that decodes but yields zero profiles still fails with status 1.
  if (*trial_count == 0) return fail_with(rt::errorf("import: {}: no profiles in the file", path));

  auto st = store::Open();
  if (!st) return fail_with(st.error());
  std::istringstream real_in(data);
  if (auto n = (*st)->Import(real_in); !n) return fail_with(rt::wrap(n.error(), "import: {}", path));
  // On success, lists the whole store, not only the imported profiles.
  return RunList(out, err);
}

// Uses $XDG_RUNTIME_DIR/tarnwick, or else /tmp/tarnwick-<euid> (for example /tmp/tarnwick-1000). A
// directory that already exists is accepted only after the checks below.
rt::Result<std::string> PrivateRuntimeDir() {
  std::string base = EnvOr("XDG_RUNTIME_DIR");
  std::string dir = !base.empty() ? base + "/tarnwick" : fmt::format("/tmp/tarnwick-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return rt::fail(rt::sys_error(fmt::format("mkdir {}", dir), errno));
  struct stat st {};
  // lstat does not follow a symlink at that name, so a link fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return rt::fail(rt::sys_error(fmt::format("stat {}", dir), errno));
  // In a shared /tmp someone else may have made the name first.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return rt::fail(rt::errorf("{} is not a private directory of this user", dir));
  return dir;
}

// If pipe2 fails, both ends are -1: ReadLine then polls stdin alone, and CancelQuestions can only
// set the flag.
StdoutObserver::StdoutObserver(int in_fd, std::string picture_dir) : in_fd_(in_fd), picture_dir_(std::move(picture_dir)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

StdoutObserver::~StdoutObserver() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// The byte wakes a ReadLine that is blocked in poll. The pipe is never drained, so every later
// ReadLine returns nullopt at once, and the flag makes later OnCaptcha calls fail before they ask.
void StdoutObserver::CancelQuestions() {
  cancelled_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

// Lines already in pending_ are returned first. Otherwise it waits in poll with no timeout and
// reads 512 bytes at a time; bytes after the newline stay in pending_ for the next call. Returns
// nullopt on cancel, on a poll error, or at end of input with nothing pending.
std::optional<std::string> StdoutObserver::ReadLine() {
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked before stdin is read, so an answer that arrives together with a
    // cancel is dropped.
    if (n < 0 || cancelled_ || (p[1].revents & POLLIN)) return std::nullopt;
    char buf[512];
    ssize_t got = ::read(in_fd_, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The last line may come without its newline.
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

// mu_ is held for the whole question, including the wait for input, so a second captcha waits
// until the first is answered or cancelled. The picture file is removed once ReadLine returns,
// whatever the outcome.
rt::Result<std::string> StdoutObserver::OnCaptcha(const core::Captcha& c) {
  std::lock_guard lk(mu_);  // one question at a time on the terminal
  if (cancelled_) return rt::fail(rt::Error("captcha: cancelled"));
  std::string picture;
  if (!c.Image.empty()) {
    // The user opens the file in a picture viewer: only what is plainly a small picture.
    if (auto err = core::CheckCaptchaImage(c.Image)) return rt::fail(err);
    std::string tpl = picture_dir_ + "/captcha-XXXXXX.png";
    // The 4 tells mkstemps to keep ".png" after the six random characters.
    int fd = ::mkstemps(tpl.data(), 4);  // mode 0600
    bool ok = fd >= 0 && WriteAll(fd, {reinterpret_cast<const char*>(c.Image.data()), c.Image.size()});
    if (fd >= 0) ::close(fd);
    if (ok) {
      picture = tpl;
      WriteOut(fmt::format("[captcha] picture saved to {}\n", picture));
    } else {
      // A file that was created but not fully written is removed rather than shown to the user.
      if (fd >= 0) ::unlink(tpl.c_str());
      WriteOut(fmt::format("[captcha] picture could not be saved in {}\n", picture_dir_));
    }
  }
  WriteOut(fmt::format("[captcha] {}-byte image; enter answer: ", c.Image.size()));
  auto line = ReadLine();
  if (!picture.empty()) ::unlink(picture.c_str());
  if (cancelled_) {
    WriteOut("\n");
    return rt::fail(rt::Error("captcha: cancelled"));
  }
  // End of input, or a line of only whitespace, counts as no answer.
  auto answer = rt::trim(line.value_or(""));
  if (answer.empty()) return rt::fail(rt::Error("captcha required but no input provided"));
  return answer;
}

void StdoutObserver::OnLog(const std::string& line) { WriteOut(line + "\n"); }

// Only Disconnected and Error mark the session as finished; the flag is set under fin_mu_ before
// the notify, so a waiter cannot miss it.
void StdoutObserver::OnState(const core::State& state, const rt::Error& err) {
  if (err)
    WriteOut(fmt::format("[state] {}: {}\n", state, err.message()));
  else
    WriteOut(fmt::format("[state] {}\n", state));
  if (state == core::StateDisconnected || state == core::StateError) {
    {
      std::lock_guard lk(fin_mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }
}

bool StdoutObserver::Finished() const {
  std::lock_guard lk(fin_mu_);
  return finished_;
}

// The predicate form also returns true at once if the session finished before the call, and it
// rides out spurious wakeups. Returns false if the time runs out first.
bool StdoutObserver::WaitFinished(rt::Duration d) {
  std::unique_lock lk(fin_mu_);
  return cv_.wait_for(lk, d, [&] { return finished_; });
}

// An empty key means the store's Last(); the first profile whose ID or Name equals the key wins,
// in store order. The password comes from the argument, then the environment, then the keyring,
// but the keyring is used only for a profile marked Remember. If none is found, the password is
// handed to the provider empty.
rt::Error RunHeadless(const Providers& providers, const std::string& key_in, const std::string& password_in,
                      const StopRequests& stops) {
  auto st = store::Open();
  if (!st) return st.error();
  auto profiles = (*st)->Profiles();
  if (profiles.empty()) return rt::Error("no saved profiles");
  std::string key = key_in.empty() ? (*st)->Last() : key_in;
  const store::Profile* chosen = nullptr;
  for (auto& p : profiles) {
    if (p.ID == key || p.Name == key) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) return rt::errorf("no saved profile matching {} (use --list)", rt::quote(key));
  std::shared_ptr<core::Provider> provider;
  for (auto& pr : providers)
    if (pr->ID() == chosen->Provider) {
      provider = pr;
      break;
    }
  if (!provider) return rt::errorf("provider {} not registered", rt::quote(chosen->Provider));

  std::string password = password_in;
  if (password.empty()) password = TakeEnv("TARNWICK_PASSWORD");
  if (password.empty() && chosen->Remember) {
    auto [pw, found] = secrets::Get(chosen->Provider, chosen->Gateway, chosen->Account);
    if (found) {
      WriteOut("[headless] using password from OS keyring\n");
      password = pw;
    }
  }
  WriteOut(fmt::format("[headless] connecting profile {} ({} {} as {})\n", rt::quote(chosen->Name), chosen->Provider,
                       chosen->Gateway, chosen->Account));
  if (auto rb = EnvOr("TARNWICK_ROUTE_BACKEND"); !rb.empty()) WriteOut(fmt::format("[headless] TARNWICK_ROUTE_BACKEND={}\n", rb));

  core::Map opts;
  static const std::pair<const char*, const char*> Keys[] = {
      {core::OptRouteProxyEnabled, "TARNWICK_ROUTE_PROXY_ENABLED"},
      {core::OptRouteProxyAddr, "TARNWICK_ROUTE_PROXY_ADDR"},
      {core::OptRouteProxyMatch, "TARNWICK_ROUTE_PROXY_MATCH"},
      {core::OptRouteProxyFallback, "TARNWICK_ROUTE_PROXY_FALLBACK"},
  };
  // Stored settings go in first and non-empty environment variables then overwrite them, so the
  // environment wins. An empty variable does not clear a stored setting.
  for (auto& [k, env] : Keys)
    if ((*st)->HasSetting(k)) opts[k] = (*st)->Setting(k);
  for (auto& [k, env] : Keys)
    if (auto v = EnvOr(env); !v.empty()) opts[k] = v;
  auto rp = core::ParseRouteProxy(&opts);
  if (rp.Enabled)
    WriteOut(fmt::format("[headless] routed proxy on {} (match {}, fallback {})\n", rp.Addr, rt::quote(rp.Match),
                         rt::quote(rp.Fallback)));

  core::ConnectRequest req{chosen->Core(), password, opts};
  // Without a private directory the connection still goes ahead; captcha questions are still asked
  // on the terminal.
  auto picture_dir = PrivateRuntimeDir();
  if (!picture_dir) WriteOut(fmt::format("[headless] captcha pictures will not be saved: {}\n", picture_dir.error().message()));
  auto ob = std::make_shared<StdoutObserver>(STDIN_FILENO, picture_dir.value_or(""));
  auto sess = provider->Connect(rt::Context::background(), req, ob);
  if (!sess) return sess.error();

  // Blocks until the first stop request; in Run's case that is a SIGINT or SIGTERM.
  stops.Wait();
  WriteOut("[headless] disconnecting\u2026\n");
  (*sess)->Disconnect();
  // A captcha question may be waiting for the terminal; nobody is going to answer it now.
  ob->CancelQuestions();
  // The provider logs out and undoes its network changes in its own tasks; the end comes
  // as "disconnected" (or "error"). A second request abandons the logout, which is what a
  // slow or gone gateway holds up; the local teardown still runs.
  auto end = rt::Clock::now() + EndGrace;
  // A second stop request during the wait calls AbandonTeardowns and pulls the deadline in to at
  // most now + AbandonGrace. The "|| abandoned" makes that happen only once; later requests just
  // keep the loop waiting.
  bool abandoned = false;
  while (!ob->Finished()) {
    auto now = rt::Clock::now();
    if (now >= end) break;
    // Short slices, so the end is seen soon after it is reported.
    if (!stops.WaitFor(std::min<rt::Duration>(end - now, std::chrono::milliseconds(50))) || abandoned) continue;
    WriteOut("[headless] stopping now: the logout is abandoned\n");
    providers::base::AbandonTeardowns();
    abandoned = true;
    end = std::min(end, rt::Clock::now() + AbandonGrace);
  }
  // Run turns this error into exit status 1.
  if (!ob->Finished()) return rt::Error("the session did not end in time");
  return {};
}

// Returns 0 for help, version or success, 2 for bad flags and 1 for errors.
int Run(const std::vector<std::string>& args, const Providers& providers, const std::optional<StopRequests>& stops) {
  // Before any thread or child starts.
  std::string env_password = TakeEnv("TARNWICK_PASSWORD");
  Options opt;
  // -1 (help was printed) becomes exit status 0.
  if (int rc = ParseOptions(args, opt, std::cerr); rc != 0) return rc < 0 ? 0 : rc;
  if (opt.Version) {
    std::cout << "tarnwick " << Version << "\n";
    return 0;
  }
  // A --password flag wins, and the value taken from the environment is then dropped.
  if (opt.Password.empty()) opt.Password = std::move(env_password);
  // Every child the program starts inherits the variable set here.
  if (!opt.ConfigDir.empty()) setenv("TARNWICK_CONFIG_DIR", opt.ConfigDir.c_str(), 1);
  // 2,000 proxied connections need more descriptors than the common soft limit of 1,024.
  (void)rt::raise_file_limit();

  // Termination signals are taken synchronously by the headless runner; blocking them
  // before any task starts keeps every provider thread from receiving them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads inherit the signal mask, so blocking here, before any task starts, covers them all.
  // The mask is set only when Run's own signal waiting will be used; with stops supplied by the
  // caller, the signals keep their default action.
  if (opt.Headless && !opt.List && !stops) pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // Import comes before list, and list before the window or a headless run.
  if (!opt.Import.empty()) return RunImport(opt.Import, std::cout, std::cerr);
  if (opt.List) return RunList(std::cout, std::cerr);
  if (!opt.Headless) {
    // Both keys go to the window: it selects --profile, then --connect, and connects that.
    char prog[] = "tarnwick";
    char* qt_argv[] = {prog, nullptr};
    auto run_window = LoadWindow();
    if (!run_window) {
      std::cerr << "error: " << run_window.error().message() << "\n";
      return 1;
    }
    // The window is given an argv holding only the program name, so none of this program's flags
    // reach it.
    if (auto err = (*run_window)(1, qt_argv, providers, {opt.Profile, opt.Connect, opt.Elevated})) {
      std::cerr << "error: " << err.message() << "\n";
      return 1;
    }
    // Closing the window does not end a running session; the process end does.
    if (!providers::base::WaitTasks(rt::Clock::now() + std::chrono::seconds(2))) std::_Exit(0);
    return 0;
  }
  // --connect wins over --profile; if both are empty, RunHeadless falls back to the store's last
  // profile.
  auto key = !opt.Connect.empty() ? opt.Connect : opt.Profile;
  // The first lambda blocks until SIGINT or SIGTERM arrives, retrying sigwait on any nonzero
  // return. The second waits up to d and reports whether a signal came: d = 50 ms gives ts {0,
  // 50000000}. Both only see the signals because they were blocked above.
  StopRequests signals{[&] {
                         int sig = 0;
                         while (sigwait(&sigs, &sig) != 0) {
                         }
                       },
                       [&](rt::Duration d) {
                         auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
                         timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                         return sigtimedwait(&sigs, nullptr, &ts) > 0;
                       }};
  auto err = RunHeadless(providers, key, opt.Password, stops ? *stops : signals);
  if (err) std::cerr << "error: " << err.message() << "\n";
  int status = err ? 1 : 0;
  // The session's task goes before the program does, while everything it uses still exists.
  // One that is stuck (a question nobody answers) is left to the end of the process.
  if (!providers::base::WaitTasks(rt::Clock::now() + std::chrono::seconds(2))) {
    std::cerr << "error: a session task did not end; leaving without it\n";
    // A stuck task makes the exit status 1 even when the run succeeded, so a hang is never
    // reported as success.
    std::_Exit(status ? status : 1);
  }
  return status;
}

}  // namespace cmd::tarnwick
