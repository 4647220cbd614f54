// The desktop keyring for real: a private D-Bus session bus and gnome-keyring-daemon with a
// throw-away keyring under a temporary HOME, both started and ended by the test. Nothing of
// the machine's own session or keyring is touched.
#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "pkg/secrets/secrets.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A child process this test owns; ended by its PID.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { Stop(); }
  pid_t Pid() const { return pid_; }
  bool StillRunning() {
    if (pid_ <= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Reaps the child when it ends within `limit`; its exit status, or -1 when killed by a
  // signal. nullopt when still running.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {  // up to 5 s
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The full path of a program on PATH, found before forking.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) dir = ".";
    auto full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Starts argv with the given descriptors as standard input, output and error (-1: /dev/null).
// The child is killed when this process dies, so a crashed test leaves no daemon behind.
std::optional<Child> Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  auto exe = FindProgram(argv[0]);
  if (exe.empty()) return std::nullopt;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(devnull);
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in >= 0 ? in : devnull, 0);
    ::dup2(out >= 0 ? out : devnull, 1);
    ::dup2(err >= 0 ? err : devnull, 2);
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
  ::close(devnull);
  return Child(pid);
}

// Runs a program to its end with `input` on its standard input; returns exit status and output.
std::pair<int, std::string> RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  int inp[2], outp[2];
  if (::pipe2(inp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return {-1, "pipe failed"};
  auto child = Spawn(argv, inp[0], outp[1], outp[1]);
  ::close(inp[0]);
  ::close(outp[1]);
  if (!child) {
    ::close(inp[1]);
    ::close(outp[0]);
    return {-1, "spawn failed"};
  }
  if (!input.empty()) (void)!::write(inp[1], input.data(), input.size());
  ::close(inp[1]);
  std::string out;
  char buf[1024];
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    pollfd p{outp[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(outp[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(outp[0]);
  auto status = child->Wait(std::chrono::seconds(5));  // otherwise ended by ~Child
  return {status.value_or(-1), out};
}

class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    Remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  void Remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private session bus that knows no services, and optionally a keyring on it.
class Session {
 public:
  Session() {
    std::string t = (fs::temp_directory_path() / "tw-keyring-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    fs::create_directories(root_ + "/home/.local/share");
    fs::create_directories(root_ + "/home/.config");
    fs::create_directories(root_ + "/run");
    ::chmod((root_ + "/run").c_str(), 0700);
    env_.Set("HOME", root_ + "/home");
    env_.Set("XDG_DATA_HOME", root_ + "/home/.local/share");
    env_.Set("XDG_CONFIG_HOME", root_ + "/home/.config");
    env_.Set("XDG_RUNTIME_DIR", root_ + "/run");
    env_.Unset("DISPLAY");
    env_.Unset("WAYLAND_DISPLAY");
    env_.Unset("GNOME_KEYRING_CONTROL");
    env_.Unset("SECRET_SERVICE_BUS_NAME");
  }
  ~Session() {
    keyring_.Stop();
    bus_.Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Starts dbus-daemon without service activation (so nothing is started behind the
  // test's back) and points this process at it. Empty on success, else why not.
  std::string StartBus() {
    std::ofstream(root_ + "/bus.conf") << "<busconfig>\n"
                                          "  <type>session</type>\n"
                                          "  <listen>unix:path=" + root_ + "/bus</listen>\n"
                                          "  <auth>EXTERNAL</auth>\n"
                                          "  <policy context=\"default\">\n"
                                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                          "    <allow eavesdrop=\"true\"/>\n"
                                          "    <allow own=\"*\"/>\n"
                                          "  </policy>\n"
                                          "</busconfig>\n";
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    auto child = Spawn({"dbus-daemon", "--config-file=" + root_ + "/bus.conf", "--print-address=1", "--nofork"}, -1, p[1], -1);
    ::close(p[1]);
    if (!child) {
      ::close(p[0]);
      return "cannot start dbus-daemon";
    }
    bus_ = std::move(*child);
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pf{p[0], POLLIN, 0};
      if (::poll(&pf, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos) return "dbus-daemon printed no address";
    address_ = line.substr(0, nl);
    env_.Set("DBUS_SESSION_BUS_ADDRESS", address_);
    return "";
  }

  // Starts gnome-keyring-daemon on the bus with an empty login password, and waits until
  // its default collection exists. Empty on success, else why not.
  std::string StartKeyring() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
    int log = ::open((root_ + "/keyring.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    auto child = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, p[0], log, log);
    ::close(p[0]);
    if (log >= 0) ::close(log);
    if (!child) {
      ::close(p[1]);
      return "cannot start gnome-keyring-daemon";
    }
    keyring_ = std::move(*child);
    (void)!::write(p[1], "\n", 1);  // the empty password of the throw-away login keyring
    ::close(p[1]);
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      if (!keyring_.StillRunning()) return "gnome-keyring-daemon exited: " + LogText();
      if (DefaultCollectionReady()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "gnome-keyring-daemon did not get ready: " + LogText();
  }

  const std::string& Address() const { return address_; }
  const std::string& Root() const { return root_; }

 private:
  std::string LogText() {
    std::ifstream in(root_ + "/keyring.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool DefaultCollectionReady() {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
      g_clear_error(&err);
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
    bool ready = false;
    if (r) {
      const gchar* path = nullptr;
      g_variant_get(r, "(&o)", &path);
      ready = path && std::string(path) != "/";
      g_variant_unref(r);
    }
    g_clear_error(&err);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return ready;
  }

  std::string root_;
  std::string address_;
  ScopedEnv env_;
  Child bus_;
  Child keyring_;
};

// Owns the Secret Service's name on the bus and never answers a call: a keyring that hangs.
class SilentService {
 public:
  explicit SilentService(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      g_clear_error(&err);
      return;
    }
    g_dbus_connection_add_filter(conn_, &SilentService::Swallow, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r) {
      guint32 reply = 0;
      g_variant_get(r, "(u)", &reply);
      owned_ = reply == 1;  // primary owner
      g_variant_unref(r);
    }
    g_clear_error(&err);
  }
  ~SilentService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  bool Ok() const { return owned_; }

 private:
  static GDBusMessage* Swallow(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(msg);
      return nullptr;
    }
    return msg;
  }
  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
};

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Waits (bounded) for the descriptor count to come back to `base`; connections close on
// GDBus's own worker thread just after a call returns.
size_t SettleFds(size_t base) {
  size_t n = OpenFds();
  for (int i = 0; i < 40 && n > base; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenFds();
  }
  return n;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<Session>();
    if (auto why = session_->StartBus(); !why.empty()) GTEST_SKIP() << "no private D-Bus session bus: " << why;
    if (auto why = session_->StartKeyring(); !why.empty()) GTEST_SKIP() << "no gnome-keyring-daemon: " << why;
    previous_ = secrets::SetBackend(nullptr);  // the desktop keyring
  }
  void TearDown() override {
    if (previous_) secrets::SetBackend(previous_);
    session_.reset();
  }

  // What an independent client (secret-tool) finds under the service and user.
  std::pair<int, std::string> Lookup(const std::string& user) {
    return RunWithInput({"secret-tool", "lookup", "service", secrets::Service, "user", user}, "");
  }

  std::unique_ptr<Session> session_;
  std::shared_ptr<secrets::Backend> previous_;
};

class NoKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<Session>();
    previous_ = secrets::SetBackend(nullptr);
  }
  void TearDown() override {
    secrets::SetBackend(previous_);
    session_.reset();
  }
  std::unique_ptr<Session> session_;
  std::shared_ptr<secrets::Backend> previous_;
};

// Get finds nothing, Set fails with an error, Delete stays silent, and none of them takes
// long. Returns Set's error.
rt::Error ExpectNoKeyring() {
  auto t0 = Clock::now();
  auto [pw, found] = secrets::Get("h3c", "gw.example:443", "alice");
  auto t_get = Clock::now() - t0;
  EXPECT_FALSE(found);
  EXPECT_EQ(pw, "");
  t0 = Clock::now();
  auto err = secrets::Set("h3c", "gw.example:443", "alice", "pw");
  auto t_set = Clock::now() - t0;
  EXPECT_TRUE(err);
  t0 = Clock::now();
  secrets::Delete("h3c", "gw.example:443", "alice");
  auto t_delete = Clock::now() - t0;
  EXPECT_LT(Seconds(t_get), 15.0);
  EXPECT_LT(Seconds(t_set), 15.0);
  EXPECT_LT(Seconds(t_delete), 15.0);
  if (err) {
    EXPECT_TRUE(err.message().starts_with("secrets: ")) << err.message();
  }
  return err;
}

}  // namespace

TEST_F(Keyring, SetGetDeleteUnderTheNormalisedKey) {
  const std::string pw = "p\xc3\xa4ss w\xc3\xb6rd \xe5\xaf\x86\xe7\xa0\x81 \"'\\";  // non-ASCII and quotes
  ASSERT_FALSE(secrets::Set("H3C", "HTTPS://VPN.Example.com:8443/remote/login", " alice ", pw));
  const std::string key = "h3c|vpn.example.com:8443|alice";
  auto [status, out] = Lookup(key);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, pw);

  auto [got, found] = secrets::Get("h3c", "vpn.example.com:8443", "alice");
  EXPECT_TRUE(found);
  EXPECT_EQ(got, pw);

  // A second Set replaces the entry.
  ASSERT_FALSE(secrets::Set("h3c", "vpn.example.com:8443", "alice", "second"));
  EXPECT_EQ(secrets::Get("h3c", "vpn.example.com:8443", "alice").first, "second");

  secrets::Delete("H3C", "https://vpn.example.com:8443", "alice");
  EXPECT_FALSE(secrets::Get("h3c", "vpn.example.com:8443", "alice").second);
  EXPECT_NE(Lookup(key).first, 0);

  // Nothing stored: still reported as done.
  secrets::Delete("h3c", "vpn.example.com:8443", "nobody");
  secrets::KeyringBackend kb;
  EXPECT_TRUE(rt::is(kb.Delete(secrets::Service, "no|such|entry"), secrets::ErrNotFound));
  auto miss = kb.Get(secrets::Service, "no|such|entry");
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(rt::is(miss.error(), secrets::ErrNotFound));
}

TEST_F(Keyring, LegacyEntryIsFoundOnceThenOnlyUnderTheNewKey) {
  const std::string legacy = "H3C|https://VPN.example.com/|bob ";
  const std::string key = "h3c|vpn.example.com|bob";
  // Written by another client, as an earlier version would have left it.
  auto [st, out] = RunWithInput({"secret-tool", "store", "--label=old entry", "service", secrets::Service, "user", legacy}, "old-pw");
  ASSERT_EQ(st, 0) << out;

  auto [pw, found] = secrets::Get("H3C", "https://VPN.example.com/", "bob ");
  EXPECT_TRUE(found);
  EXPECT_EQ(pw, "old-pw");
  EXPECT_EQ(Lookup(key).second, "old-pw");
  EXPECT_NE(Lookup(legacy).first, 0);  // moved, not copied

  auto [again, found_again] = secrets::Get("h3c", "vpn.example.com", "bob");
  EXPECT_TRUE(found_again);
  EXPECT_EQ(again, "old-pw");
}

TEST_F(Keyring, CallsFromSeveralThreadsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t, &bad] {
      for (int i = 0; i < 5; i++) {
        auto account = "user" + std::to_string(t);
        auto pw = "pw-" + std::to_string(t) + "-" + std::to_string(i);
        if (secrets::Set("vone", "gw", account, pw)) bad++;
        auto [got, found] = secrets::Get("vone", "gw", account);
        if (!found || got != pw) bad++;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(NoKeyring, BusWithoutSecretService) {
  auto why = session_->StartBus();
  if (!why.empty()) GTEST_SKIP() << "no private D-Bus session bus: " << why;
  auto err = ExpectNoKeyring();
  EXPECT_NE(err.message().find("org.freedesktop.secrets"), std::string::npos) << err.message();
  // Every call's connection is gone afterwards (GLib's own descriptors are made by the
  // first call, hence counted after it).
  auto base = OpenFds();
  secrets::KeyringBackend kb;
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(kb.Get(secrets::Service, "a|b|c").has_value());
    EXPECT_TRUE(kb.Set(secrets::Service, "a|b|c", "pw"));
  }
  EXPECT_LE(SettleFds(base), base);
}

TEST_F(NoKeyring, BusAddressLeadsNowhere) {
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + session_->Root() + "/no-such-bus");
  ExpectNoKeyring();
}

// A service that takes the name but never answers: every call ends at the deadline with a
// timeout, and nothing is left behind (connections, descriptors, threads).
TEST_F(NoKeyring, StuckSecretServiceTimesOut) {
  auto why = session_->StartBus();
  if (!why.empty()) GTEST_SKIP() << "no private D-Bus session bus: " << why;
  SilentService silent(session_->Address());
  ASSERT_TRUE(silent.Ok());

  auto t0 = Clock::now();
  auto err = ExpectNoKeyring();
  auto total = Seconds(Clock::now() - t0);
  EXPECT_TRUE(rt::is(err, rt::ErrTimeout)) << err.message();
  // Get, Set and Delete each waited for the deadline once (no second question after a
  // timeout), and not much longer.
  EXPECT_GE(total, 3 * 0.9 * secrets::KeyringBackend::DefaultTimeout.count());
  EXPECT_LT(total, 30.0);

  // A short deadline, several times over.
  auto base = OpenFds();
  secrets::KeyringBackend quick(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; i++) {
    auto r = quick.Get(secrets::Service, "a|b|c");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(rt::is(r.error(), rt::ErrTimeout)) << r.error().message();
    EXPECT_TRUE(rt::is(quick.Set(secrets::Service, "a|b|c", "pw"), rt::ErrTimeout));
  }
  EXPECT_LE(SettleFds(base), base);
}
