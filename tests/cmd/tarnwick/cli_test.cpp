// The built program against fixture configuration directories.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>
#include <fstream>
#include <iostream>

#include "pkg/rt/companion.hpp"
#include "pkg/rt/process.hpp"

namespace fs = std::filesystem;

namespace {

// Status is -1 when the program did not exit normally, for example when a signal killed it.
struct Outcome {
  int Status = -1;
  std::string Out, Err;
};

// TW_BUILD_DIR points to the build tree; without it, the tests look in the current directory.
std::string Binary() {
  const char* b = std::getenv("TW_BUILD_DIR");
  return std::string(b ? b : ".") + "/cmd/tarnwick/tarnwick";
}

// Runs the program with a clean environment plus `env`, stdin from /dev/null.
// `while_running`, when given, runs on its own thread with the program's PID once it started.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::function<void(pid_t)>& while_running = {}, const std::string& bin = Binary()) {
  // One pipe carries stdout and one carries stderr; the parent reads both.
  int o[2], e[2];
  EXPECT_EQ(pipe(o), 0);
  EXPECT_EQ(pipe(e), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    int nul = open("/dev/null", O_RDONLY);
    dup2(nul, 0);
    close(o[0]);
    close(e[0]);
    // HOME and the session bus point to paths that do not exist, so nothing from the test runner's
    // own home or desktop session reaches the program.
    std::vector<std::string> all = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> ev, av;
    for (auto& s : all) ev.push_back(const_cast<char*>(s.c_str()));
    ev.push_back(nullptr);
    av.push_back(const_cast<char*>(bin.c_str()));
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execve(bin.c_str(), av.data(), ev.data());
    // When execve fails, the child leaves with 127 through _exit, so no exit handlers of the
    // forked test process run in it.
    _exit(127);
  }
  // The parent must close its copies of the write ends, or reading would never see end of file
  // once the program exits.
  close(o[1]);
  close(e[1]);
  // The helper thread is joined when RunProgram returns; it captures pid by reference, which stays
  // valid until then.
  std::jthread helper;
  if (while_running) helper = std::jthread([&] { while_running(pid); });
  Outcome r;
  pollfd p[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  int open_fds = 2;
  // Reading stops after 30 seconds at most. Each poll waits at most one second so the deadline is
  // checked.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (open_fds > 0 && std::chrono::steady_clock::now() < until) {
    if (poll(p, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // POLLHUP is read as well, so the zero-byte read that marks end of file is seen.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      // End of file or a read error closes that stream. The loop ends when both streams are
      // closed.
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.Out : r.Err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& x : p)
    if (x.fd >= 0) close(x.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test gets a fresh directory named after the process ID and the test, so runs in parallel do
// not share files.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Anything left over from an earlier run is removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& json) { std::ofstream(dir_ / "profiles.json") << json; }
  std::vector<std::string> Env() const { return {"TARNWICK_CONFIG_DIR=" + dir_.string()}; }
  fs::path dir_;
};

// Three profiles: one with a non-ASCII name, one whose name, gateway and all exceed their columns,
// and "last" pointing to p-2.
const char* k_three_profiles = R"({
  "version": 3,
  "profiles": [
    {"id": "p-1", "provider": "h3c", "name": "办公室", "gateway": "vpn.example.com:443", "account": "alice"},
    {"id": "p-2", "provider": "vone", "name": "a-very-long-profile-name-over-twenty", "gateway": "https://gw.example.org/some/long/path", "account": "bob"},
    {"id": "p-3", "provider": "dptech", "name": "lab", "gateway": "198.18.0.1", "account": "carol"}
  ],
  "last": "p-2"
})";

}  // namespace

TEST(Cli, HelpListsEveryOptionAndExitsZero) {
  // All three spellings print the usage to stderr only and exit with status 0.
  for (const char* h : {"-h", "-help", "--help"}) {
    auto r = RunProgram({h}, {});
    EXPECT_EQ(r.Status, 0) << h;
    EXPECT_TRUE(r.Out.empty());
    for (const char* want : {"--config-dir", "override the config directory (profiles/log/PAC)", "--connect",
                             "auto-connect the saved profile with this id or name", "--elevated", "--headless",
                             "connect without the GUI (for scripts/remote sessions)", "--list", "list saved profiles and exit",
                             "--password", "--profile", "preselect the saved profile with this id or name",
                             "--version", "print the version and exit"})
      EXPECT_NE(r.Err.find(want), std::string::npos) << want;
    // alphabetical order
    EXPECT_LT(r.Err.find("--config-dir"), r.Err.find("--connect"));
    // The usage lists the options alphabetically.
    EXPECT_LT(r.Err.find("--password"), r.Err.find("--profile"));
  }
}

// The release as a package version: it starts with a digit; nothing else runs.
TEST(Cli, VersionPrintsTheReleaseAndExitsZero) {
  // "-version" with one dash also wins over "--list": nothing but the version is printed.
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"-version", "--list"}}) {
    auto r = RunProgram(args, {"TARNWICK_CONFIG_DIR=/nonexistent-tw"});
    EXPECT_EQ(r.Status, 0) << args[0];
    // The version starts with a digit and may go on with letters, digits, '.', '+' and '~'.
    EXPECT_TRUE(std::regex_match(r.Out, std::regex("tarnwick [0-9][0-9A-Za-z.+~]*\n"))) << r.Out;
    EXPECT_EQ(r.Err, "") << args[0];
  }
}

// Each bad option exits with 2, prints its message and then prints the usage.
TEST(Cli, OptionErrorsExitTwoWithUsage) {
  struct C {
    std::vector<std::string> Args;
    std::string Msg;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--connect"}, "flag needs an argument: -connect"},
      {{"--list=maybe"}, "invalid boolean value \"maybe\" for -list"},
  };
  for (auto& c : cases) {
    auto r = RunProgram(c.Args, {});
    EXPECT_EQ(r.Status, 2) << c.Msg;
    EXPECT_NE(r.Err.find(c.Msg), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("--headless"), std::string::npos) << "usage follows the error";
  }
}

TEST_F(ConfigDir, ListPadsByCodePointsAndMarksLastUsed) {
  Write(k_three_profiles);
  auto r = RunProgram({"--list"}, Env());
  EXPECT_EQ(r.Status, 0) << r.Err;
  // "办公室" is padded like "lab" because both have three code points. Values wider than their column
  // push the next column out by a single space. The last-used profile p-2 is marked with "* ".
  EXPECT_EQ(r.Out,
            "  h3c      办公室                  vpn.example.com:443          alice\n"
            "* vone     a-very-long-profile-name-over-twenty https://gw.example.org/some/long/path bob\n"
            "  dptech   lab                  198.18.0.1                   carol\n");
  // --list wins over --headless; -config-dir=... with one dash and '=' sets the directory too.
  auto both = RunProgram({"-list", "--headless", "-config-dir=" + dir_.string()}, {});
  EXPECT_EQ(both.Status, 0) << both.Err;
  // The option order and the one-dash '=' form do not change the listing.
  EXPECT_EQ(both.Out, r.Out);
}

TEST_F(ConfigDir, ListMarkerOnlyOnAKnownLastAndNothingForEmptyStore) {
  // With no profiles file, the listing is empty, succeeds and creates no file.
  auto empty = RunProgram({"--list"}, Env());
  EXPECT_EQ(empty.Status, 0);
  EXPECT_EQ(empty.Out, "");
  EXPECT_FALSE(fs::exists(dir_ / "profiles.json")) << "listing writes nothing";

  // A "last" that names no stored profile marks nothing.
  Write(R"({"version":3,"profiles":[{"id":"p-1","provider":"h3c","name":"a","gateway":"g","account":"u"}],"last":"p-9"})");
  auto r = RunProgram({"--list"}, Env());
  EXPECT_EQ(r.Out.substr(0, 2), "  ");
}

// A store that does not parse makes the command fail with one "error: " line, and the file keeps
// its bytes.
TEST_F(ConfigDir, CorruptStoreIsAnErrorAndLeftAlone) {
  Write("{not json");
  auto r = RunProgram({"--list"}, Env());
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err.rfind("error: ", 0), 0u) << r.Err;
  std::ifstream in(dir_ / "profiles.json");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{not json");
}

// The cases are: no store; a name that matches nothing; no --connect and no last-used profile, so
// the match text is empty; and a provider that is not registered.
TEST_F(ConfigDir, HeadlessFailuresPrintOneErrorLine) {
  struct C {
    std::string Json;
    std::vector<std::string> Args;
    std::string Err;
  } cases[] = {
      {"", {"--headless"}, "error: no saved profiles\n"},
      {k_three_profiles, {"--headless", "--connect", "nope"}, "error: no saved profile matching \"nope\" (use --list)\n"},
      {R"({"version":3,"profiles":[{"id":"p-1","provider":"h3c","name":"a","gateway":"g","account":"u"}]})",
       {"--headless"},
       "error: no saved profile matching \"\" (use --list)\n"},
      {R"({"version":3,"profiles":[{"id":"p-1","provider":"zzz","name":"a","gateway":"g","account":"u"}]})",
       {"--headless", "--profile", "a"},
       "error: provider \"zzz\" not registered\n"},
  };
  for (auto& c : cases) {
    // The store is removed for each case, so a case with empty Json runs without any file.
    fs::remove(dir_ / "profiles.json");
    if (!c.Json.empty()) Write(c.Json);
    auto r = RunProgram(c.Args, Env());
    EXPECT_EQ(r.Status, 1) << c.Err;
    EXPECT_EQ(r.Err, c.Err);
  }
}

TEST_F(ConfigDir, ImportAddsAnExportAndListsTheStore) {
  // The existing profile "office" is the last-used one, and it keeps its marker after the import
  // replaces it.
  Write(R"({"version":3,"profiles":[{"id":"p-1","provider":"h3c","name":"office","gateway":"vpn.example.com:443","account":"alice"}],"last":"p-1"})");
  // The window's export format: one profile replaces by name, one is new, an empty one is skipped.
  std::ofstream(dir_ / "export.json") << R"({
  "version": 3,
  "profiles": [
    {"id": "", "provider": "h3c", "name": "office", "gateway": "198.18.0.7:4443", "account": "alice2", "fields": {"tun_name": "x"}},
    {"id": "p-77", "provider": "h3c", "name": "lab", "gateway": "198.18.0.9", "account": "bob", "remember": true},
    {"id": "", "provider": "h3c", "name": "", "gateway": "", "account": ""}
  ]
}
)";
  auto r = RunProgram({"--import", (dir_ / "export.json").string()}, Env());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  // After the import, the whole store is printed: the replaced "office" with its new gateway and
  // account, the new "lab", and no entry for the empty profile.
  EXPECT_EQ(r.Out,
            "* h3c      office               198.18.0.7:4443              alice2\n"
            "  h3c      lab                  198.18.0.9                   bob\n");
  auto listed = RunProgram({"--list"}, Env());
  EXPECT_EQ(listed.Out, r.Out) << "the import was stored";
  std::ifstream in(dir_ / "profiles.json");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The stored file carries tun_mode "tun" and the remember flag that came from the import.
  EXPECT_NE(stored.find("\"tun_mode\": \"tun\""), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"remember\": true"), std::string::npos) << stored;
}

TEST_F(ConfigDir, ImportOfABadFileLeavesTheStoreUntouched) {
  const std::string before =
      R"({"version":2,"profiles":[{"id":"p-1","provider":"h3c","name":"a","gateway":"g","account":"u"}],"last":"p-1"})";
  struct C {
    std::string Content;  // empty: no file at all
    std::string Err;
  } cases[] = {
      {"", "error: import: open "},
      {"{not json", "error: import: "},
      {R"({"version":3,"profiles":"none"})", "error: import: "},
      {R"({"version":3,"profiles":[{"id":"p-9","provider":"h3c","name":7}]})", "error: import: "},
      {R"({"version":3})", "no profiles in the file"},
      {R"({"version":3,"profiles":[{"provider":"h3c","name":"","gateway":"","account":""}]})", "no profiles in the file"},
  };
  // Each bad file is tried with an existing store and without one: the import fails, prints
  // nothing to stdout and prints exactly one error line.
  for (auto& c : cases) {
    for (bool with_store : {true, false}) {
      fs::remove(dir_ / "profiles.json");
      if (with_store) Write(before);
      fs::remove(dir_ / "in.json");
      if (!c.Content.empty()) std::ofstream(dir_ / "in.json") << c.Content;
      auto r = RunProgram({"--import=" + (dir_ / "in.json").string()}, Env());
      EXPECT_EQ(r.Status, 1) << c.Content;
      EXPECT_EQ(r.Out, "");
      EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
      EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << "one error line: " << r.Err;
      if (with_store) {
        std::ifstream in(dir_ / "profiles.json");
        std::string content((std::istreambuf_iterator<char>(in)), {});
        // An existing store keeps its bytes exactly, including its older version. Without a store,
        // none is created.
        EXPECT_EQ(content, before) << c.Content;
      } else {
        EXPECT_FALSE(fs::exists(dir_ / "profiles.json")) << c.Content;
      }
    }
  }
}

TEST(Cli, WindowModeWithoutADisplaySaysSo) {
  // The clean environment has neither DISPLAY nor WAYLAND_DISPLAY, so the window cannot open.
  auto r = RunProgram({}, {"TARNWICK_CONFIG_DIR=/nonexistent-tw"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "error: ui: no display (DISPLAY or WAYLAND_DISPLAY is not set); use --headless\n");
}

// The toolkit is mapped only for the window: a listing or a headless run never loads it.
// The dynamic loader's own trace names every library as it is loaded.
TEST_F(ConfigDir, OnlyTheWindowLoadsTheToolkit) {
  Write(k_three_profiles);
  struct Case {
    std::vector<std::string> Args;
    bool Toolkit;
  };
  const Case cases[] = {
      {{"--list"}, false},
      {{"--headless", "--connect", "nosuch"}, false},
      // Without a display the window library is loaded first, and then says what is missing.
      {{}, true},
  };
  for (auto& c : cases) {
    auto env = Env();
    // LD_DEBUG=files makes the dynamic loader write each library it opens to stderr.
    env.push_back("LD_DEBUG=files");
    auto r = RunProgram(c.Args, env);
    std::string args = c.Args.empty() ? "(window)" : c.Args[0];
    // The program must exit by itself rather than by a signal, whatever its status.
    EXPECT_NE(r.Status, -1) << args;
    EXPECT_EQ(r.Err.find("file=libQt6Core.so") != std::string::npos, c.Toolkit) << args << "\n" << r.Err;
  }
}

// The keyring's libraries are mapped only when a secret is read or written: a listing never
// maps them; a headless connect of a remembered profile without a password asks the keyring
// (here no bus answers) through the library next to the program.
TEST_F(ConfigDir, OnlyAKeyringCallLoadsTheKeyringLibrary) {
  // The profile remembers its secret, and its gateway is a local port, 1.
  Write(R"({"version":3,"profiles":[{"id":"p-1","provider":"h3c","name":"a","gateway":"127.0.0.1:1","account":"u","remember":true}],"last":"p-1"})");
  auto env = Env();
  env.push_back("LD_DEBUG=files");
  auto listed = RunProgram({"--list"}, env);
  EXPECT_EQ(listed.Status, 0) << listed.Err;
  EXPECT_EQ(listed.Err.find("libsecret"), std::string::npos) << listed.Err;
  EXPECT_EQ(listed.Err.find("tarnwick-keyring.so"), std::string::npos) << listed.Err;

  bool mapped = false;
  // The helper checks the program's memory maps every 100 ms, up to 100 times, for the keyring
  // library. It then ends the program with SIGTERM either way.
  auto connect = RunProgram({"--headless", "--connect", "a"}, env, [&](pid_t pid) {
    for (int i = 0; i < 100 && !mapped; i++) {
      std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
      std::string text((std::istreambuf_iterator<char>(maps)), {});
      mapped = text.find("/tarnwick-keyring.so") != std::string::npos;
      if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
  });
  EXPECT_TRUE(mapped) << connect.Out << connect.Err;
  // The loader trace shows that the keyring library brought in libsecret.
  EXPECT_NE(connect.Err.find("file=libsecret-1.so"), std::string::npos) << connect.Err;
}

// Where an installed program keeps its companions, for a program in `bin_dir`.
fs::path PrivateDir(const fs::path& bin_dir) {
  // The trailing separator that lexically_normal can leave is dropped, so the path matches the one
  // in the program's messages. A size of 1 keeps "/" as it is.
  auto dir = (bin_dir / rt::InstalledCompanionDir).lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The window library is taken from the program's own directory, else from the install
// layout's private directory, and from nowhere else; a missing one, one that another user
// may change, or a file that is no library ends the program with one clear line.
TEST_F(ConfigDir, WindowLibraryMissingUnsafeOrBrokenIsOneErrorLine) {
  // The program runs from its own bin directory and looks for the window library next to itself.
  fs::path bin_dir = dir_ / "bin";
  fs::create_directories(bin_dir);
  std::error_code ec;
  fs::create_hard_link(Binary(), bin_dir / "tarnwick", ec);
  // When a hard link cannot be made, the program is copied instead.
  if (ec) fs::copy_file(Binary(), bin_dir / "tarnwick");
  std::string lib = (bin_dir / "tarnwick-window.so").string();
  struct Case {
    const char* Name;
    int Mode;  // of the library file; -1: no file
    std::string Err;
  };
  const Case cases[] = {
      {"missing", -1,
       "error: window: tarnwick-window.so is missing from " + bin_dir.string() + " or " + PrivateDir(bin_dir).string() +
           "; use --headless\n"},
      {"writable by others", 0666, "error: window: " + lib + " may be changed by another user; not loaded\n"},
      {"not a library", 0644, "error: window: cannot load " + lib + ": "},
  };
  for (auto& c : cases) {
    fs::remove(lib);
    if (c.Mode >= 0) {
      // A text file stands in the library's place, with the mode the case asks for.
      std::ofstream(lib) << "not a library";
      fs::permissions(lib, static_cast<fs::perms>(c.Mode));
    }
    auto env = Env();
    // The offscreen platform means a display is not required, so the library check is what fails.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    auto r = RunProgram({}, env, {}, (bin_dir / "tarnwick").string());
    EXPECT_EQ(r.Status, 1) << c.Name;
    // Only the start of the message is compared, because the loader's own reason follows it. The
    // count below keeps the output to one line.
    EXPECT_EQ(r.Err.substr(0, c.Err.size()), c.Err) << c.Name;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << c.Name << ": " << r.Err;
  }
}

// Installed: the program in bin/, its companions in the private directory under lib/. The
// library is found there and held to the same rules: loaded, it says that there is no
// display; open to others, it is refused.
TEST_F(ConfigDir, InstalledProgramLoadsTheWindowLibraryFromItsPrivateDirectory) {
  fs::path bin_dir = dir_ / "usr" / "bin";
  fs::path private_dir = PrivateDir(bin_dir);
  // The test needs a private directory distinct from bin; this stops it when the build names none.
  ASSERT_NE(private_dir, bin_dir) << "the build names no private directory";
  fs::create_directories(bin_dir);
  fs::create_directories(private_dir);
  fs::copy_file(Binary(), bin_dir / "tarnwick");
  // The real window library is the one built next to the program.
  fs::path built = fs::path(Binary()).parent_path() / "tarnwick-window.so";
  fs::path lib = private_dir / "tarnwick-window.so";
  fs::copy_file(built, lib);
  struct Case {
    const char* Name;
    int Mode;
    std::string Err;
  };
  const Case cases[] = {
      {"loaded", 0644, "error: ui: no display (DISPLAY or WAYLAND_DISPLAY is not set); use --headless\n"},
      {"writable by others", 0666, "error: window: " + lib.string() + " may be changed by another user; not loaded\n"},
  };
  for (auto& c : cases) {
    // The cases reuse the copied library and change only its mode. Loaded with no display set, it
    // reports that there is no display.
    fs::permissions(lib, static_cast<fs::perms>(c.Mode));
    auto r = RunProgram({}, Env(), {}, (bin_dir / "tarnwick").string());
    EXPECT_EQ(r.Status, 1) << c.Name;
    EXPECT_EQ(r.Err, c.Err) << c.Name;
  }
}

// A private X server for one test, ended with it; nullptr (and `why`) when there is none.
std::unique_ptr<rt::Child> StartXvfb(std::string& display, std::string& why) {
  // With -displayfd 1, Xvfb writes the number of the display it chose to its stdout.
  auto x = rt::Child::start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
  if (!x) {
    why = "Xvfb: " + x.error().message();
    return nullptr;
  }
  (*x)->set_read_deadline(rt::Clock::now() + std::chrono::seconds(20));
  char c;
  // The number is read one byte at a time, up to a newline, end of file, an error or 16
  // characters, within 20 seconds.
  while (display.size() < 16) {
    auto n = (*x)->read({reinterpret_cast<uint8_t*>(&c), 1});
    if (!n || *n == 0 || c == '\n') break;
    display += c;
  }
  if (display.empty()) {
    why = "Xvfb did not say its display";
    return nullptr;
  }
  // The number becomes a DISPLAY value such as ":1".
  display = ":" + display;
  return std::move(*x);
}

// The offscreen platform, and a real X server: a window nobody sees. No keyring, no tray, no
// pkexec; a termination request closes the window as its close button would, whichever of
// the toolkit's threads the signal reaches.
TEST_F(ConfigDir, WindowOpensWithoutKeyringOrDesktopAndClosesWithStatusZero) {
  for (std::string platform : {"offscreen", "xcb"}) {
    SCOPED_TRACE(platform);
    // The directory is rebuilt for each platform, so the second run starts from the same fixture.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(k_three_profiles);
    auto env = Env();
    std::unique_ptr<rt::Child> xvfb;
    if (platform == "xcb") {
      std::string display, why;
      xvfb = StartXvfb(display, why);
      if (!xvfb) {
        std::cerr << "skipping the X server's case: " << why << "\n";
        // Without Xvfb only the X server's case is skipped; the offscreen case still counts.
        continue;
      }
      env.push_back("DISPLAY=" + display);
    } else {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    std::string log = (dir_ / "tarnwick.log").string();
    // The helper waits up to 20 seconds for the log to report the missing keyring, which shows the
    // window is up. It then sends SIGTERM.
    auto r = RunProgram({"--profile", "lab"}, env, [&](pid_t pid) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("OS keyring unavailable") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      kill(pid, SIGTERM);
    });
    // Status 0 shows SIGTERM closed the window as its close button would, and not as a kill would.
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("[gui] log file: " + log), std::string::npos) << text;
    EXPECT_NE(text.find("[gui] no system tray"), std::string::npos) << text;
    // --profile selected and applied "lab", which became the last-used profile.
    auto listed = RunProgram({"--list"}, Env());
    EXPECT_NE(listed.Out.find("* dptech   lab"), std::string::npos) << listed.Out;
  }
}
