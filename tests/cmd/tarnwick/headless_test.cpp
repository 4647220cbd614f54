// The headless runner in-process, against a recording provider.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/tarnwick/app.hpp"
#include "dptech/provider/provider.hpp"
#include "pkg/providers/base/runner.hpp"
#include "pkg/providers/base/tasks.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/secrets/secrets.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using cmd::tarnwick::Providers;

namespace {

// Disconnect reports the disconnected state at once, through the observer that
// RecordingProvider::Connect stored in Ob. It must not be called before Ob is set.
struct FakeSession : core::Session {
  std::shared_ptr<core::Observer> Ob;
  void Disconnect() override { Ob->OnState(core::StateDisconnected, {}); }
  core::Stats Stats() const override { return {}; }
  core::Status Status() const override { return {}; }
};

// Keeps every request it is given, so tests can check which profile, secret and options reached
// the provider. It also keeps what a child process saw in its environment.
struct RecordingProvider : core::Provider {
  std::string Id;
  std::vector<core::ConnectRequest> Requests;
  std::vector<std::string> ChildEnv;  // what `env` printed, started by each connect
  explicit RecordingProvider(std::string i) : Id(std::move(i)) {}
  core::Capabilities Capabilities() const override { return {}; }
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context&, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override {
    Requests.push_back(req);
    // Runs a real child process. If the run fails, its error message is stored instead, so
    // ChildEnv still gains exactly one entry per connect.
    auto env = rt::run_output({"env"});
    ChildEnv.push_back(env ? env->output : env.error().message());
    // KeySelectsByIdOrNameInStoredOrder looks for this line, followed by a newline, in the
    // captured output.
    ob->OnLog("fake: connecting");
    auto s = std::make_shared<FakeSession>();
    s->Ob = ob;
    return std::shared_ptr<core::Session>(s);
  }
  core::Profile DefaultProfile() const override { return {}; }
  std::vector<core::FieldSpec> Fields() const override { return {}; }
  std::string ID() const override { return Id; }
  std::string Name() const override { return Id; }
};

// Sessions on the shared runner whose end, like a logout, waits for the gateway up to
// `goodbye`, unless the teardown is abandoned.
struct SlowGoodbyeProvider : RecordingProvider {
  // How long the task waits on the teardown context after the session context ends.
  rt::Duration Goodbye;
  SlowGoodbyeProvider(std::string id, rt::Duration g) : RecordingProvider(std::move(id)), Goodbye(g) {}
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context&, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override {
    Requests.push_back(req);
    auto r = providers::base::Runner::New(std::move(ob), {});
    // The task reports connected and then blocks until the session is stopped. It then waits up to
    // g for the teardown context; if that context is already done by then, the goodbye counts as
    // abandoned.
    return r->Start([g = Goodbye](providers::base::Runner& run) -> rt::Error {
      run.SetState(core::StateConnected);
      run.Context().wait();
      run.TeardownContext().wait_for(g);
      run.Logf()(run.TeardownContext().done() ? "goodbye abandoned" : "goodbye said");
      return {};
    });
  }
};

struct MemoryKeyring : secrets::Backend {
  std::map<std::string, std::string> Items;
  rt::Error Delete(const std::string& service, const std::string& user) override {
    Items.erase(service + "/" + user);
    return {};
  }
  rt::Result<std::string> Get(const std::string& service, const std::string& user) override {
    auto it = Items.find(service + "/" + user);
    if (it == Items.end()) return rt::fail(rt::Error("not found"));
    return it->second;
  }
  rt::Error Set(const std::string& service, const std::string& user, const std::string& pw) override {
    Items[service + "/" + user] = pw;
    return {};
  }
};

// Captures what the runner writes to standard output.
class StdoutCapture {
 public:
  // Pending stdio output is flushed first, so nothing written earlier ends up in the file. The
  // path depends only on the pid, so two live captures in one process would share one file.
  StdoutCapture() {
    fflush(stdout);
    path_ = fs::temp_directory_path() / ("tw-stdout-" + std::to_string(getpid()));
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  // Flushes before restoring descriptor 1; otherwise buffered output would reach the terminal
  // instead of the file. This is the only place descriptor 1 is restored, so every capture must
  // end here.
  std::string Finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
    std::ifstream in(path_);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    fs::remove(path_);
    return s;
  }

 private:
  fs::path path_;
  int fd_, saved_;
};

// Each test gets its own config directory, named with the pid and test name. The test clears the
// environment variables the runner reads, installs an in-memory keyring and adds two recording
// providers.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-headless-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Points the program at dir_, so the profiles.json that Write puts there is the one it loads.
    setenv("TARNWICK_CONFIG_DIR", dir_.c_str(), 1);
    // Clears these so values from the surrounding shell cannot change which password or proxy
    // options a run sees.
    for (auto v : {"TARNWICK_PASSWORD", "TARNWICK_ROUTE_BACKEND", "TARNWICK_ROUTE_PROXY_ENABLED", "TARNWICK_ROUTE_PROXY_ADDR",
                   "TARNWICK_ROUTE_PROXY_MATCH", "TARNWICK_ROUTE_PROXY_FALLBACK"})
      unsetenv(v);
    keyring_ = std::make_shared<MemoryKeyring>();
    secrets::SetBackend(keyring_);
    h3c_ = std::make_shared<RecordingProvider>("h3c");
    vone_ = std::make_shared<RecordingProvider>("vone");
    providers_ = {h3c_, vone_};
  }
  void TearDown() override {
    unsetenv("TARNWICK_CONFIG_DIR");
    // Removes this test's keyring, so later tests don't find its entries.
    secrets::SetBackend(nullptr);
    fs::remove_all(dir_);
  }
  // The temporary stream is flushed and closed at the end of the statement, before any Run reads
  // the file.
  void Write(const std::string& json) { std::ofstream(dir_ / "profiles.json") << json; }
  // Runs the whole program in-process; returns status and what it printed.
  std::pair<int, std::string> Run(std::vector<std::string> args) {
    StdoutCapture cap;
    // The first hook returns at once and the second never reports a further stop request. Each run
    // therefore connects, is stopped straight away and disconnects, which the output checks
    // confirm.
    int rc = cmd::tarnwick::Run(args, providers_, cmd::tarnwick::StopRequests{[] {}, [](rt::Duration) { return false; }});
    return {rc, cap.Finish()};
  }
  fs::path dir_;
  std::shared_ptr<MemoryKeyring> keyring_;
  std::shared_ptr<RecordingProvider> h3c_, vone_;
  Providers providers_;
};

// Crafted collisions: profile p-1 is named "p-2", which is profile p-2's ID, and "last" is "p-2".
// Profile p-2 has a mixed-case gateway with a scheme and remember set. Profile p-3 has an empty
// name.
const char* k_profiles = R"({"version":3,"profiles":[
  {"id":"p-1","provider":"h3c","name":"p-2","gateway":"gw1:443","account":"alice","fields":{"tun_mode":"auto"}},
  {"id":"p-2","provider":"vone","name":"second","gateway":"https://GW2.example","account":"bob","remember":true},
  {"id":"p-3","provider":"h3c","name":"","gateway":"gw3","account":"carol"}
],"last":"p-2"})";

}  // namespace

TEST_F(Headless, KeySelectsByIdOrNameInStoredOrder) {
  Write(k_profiles);
  struct C {
    std::vector<std::string> Args;
    std::string Provider, Id;
  } cases[] = {
      // "p-2" is the first profile's name and the second's ID: stored order decides.
      {{"--headless", "--connect", "p-2"}, "h3c", "p-1"},
      {{"--headless", "--connect", "second"}, "vone", "p-2"},
      {{"--headless"}, "h3c", "p-1"},  // last used is "p-2", which the first profile is named
      {{"--headless", "--profile", "p-3"}, "h3c", "p-3"},
      {{"--headless", "--profile", "p-3", "--connect", "second"}, "vone", "p-2"},  // --connect wins
  };
  for (auto& c : cases) {
    // Clears the requests so the size check below counts only this case's run.
    h3c_->Requests.clear();
    vone_->Requests.clear();
    auto [rc, out] = Run(c.Args);
    ASSERT_EQ(rc, 0) << out;
    auto& reqs = c.Provider == "h3c" ? h3c_->Requests : vone_->Requests;
    ASSERT_EQ(reqs.size(), 1u) << c.Args.back();
    EXPECT_EQ(reqs[0].Profile.ID, c.Id);
    EXPECT_NE(out.find("fake: connecting\n"), std::string::npos);
    EXPECT_NE(out.find("[headless] disconnecting\u2026\n"), std::string::npos);
    EXPECT_NE(out.find("[state] disconnected\n"), std::string::npos);
  }
}

TEST_F(Headless, PasswordComesFromOptionThenEnvironmentThenKeyring) {
  Write(k_profiles);
  // Only the vone profile has remember set, so this entry is the only keyring source in play until
  // the h3c entry is added.
  keyring_->Items["tarn-wick/vone|gw2.example|bob"] = "from-keyring";
  auto [rc1, out1] = Run({"--headless", "--connect", "second", "--password", "opt"});
  EXPECT_EQ(vone_->Requests.back().Secret, "opt");
  setenv("TARNWICK_PASSWORD", "env", 1);
  auto [rc2, out2] = Run({"--headless", "--connect", "second"});
  EXPECT_EQ(vone_->Requests.back().Secret, "env");
  // Taken, not shared: no program the session starts inherits it, whichever way it came.
  EXPECT_EQ(std::getenv("TARNWICK_PASSWORD"), nullptr);
  // The password must be absent from the child's environment. TARNWICK_CONFIG_DIR must be present,
  // which proves the child's environment was really captured.
  EXPECT_EQ(vone_->ChildEnv.back().find("TARNWICK_PASSWORD"), std::string::npos) << vone_->ChildEnv.back();
  EXPECT_NE(vone_->ChildEnv.back().find("TARNWICK_CONFIG_DIR="), std::string::npos) << vone_->ChildEnv.back();
  // Set again, because the previous run took the variable out of the environment.
  setenv("TARNWICK_PASSWORD", "env", 1);
  auto [rc2b, out2b] = Run({"--headless", "--connect", "second", "--password", "opt"});
  EXPECT_EQ(vone_->Requests.back().Secret, "opt");
  // Even when the option wins, the variable is still removed before any child starts.
  EXPECT_EQ(vone_->ChildEnv.back().find("TARNWICK_PASSWORD"), std::string::npos) << vone_->ChildEnv.back();
  unsetenv("TARNWICK_PASSWORD");
  auto [rc3, out3] = Run({"--headless", "--connect", "second"});
  EXPECT_EQ(vone_->Requests.back().Secret, "from-keyring");
  EXPECT_NE(out3.find("[headless] using password from OS keyring\n"), std::string::npos);
  // The keyring message appears only when the keyring supplied the password.
  EXPECT_EQ(out1.find("OS keyring"), std::string::npos);
  // Without "remember" the keyring is not asked.
  keyring_->Items["tarn-wick/h3c|gw1:443|alice"] = "unused";
  auto [rc4, out4] = Run({"--headless", "--connect", "p-1"});
  // Profile p-1 lacks remember, so the stored "unused" entry is ignored and the secret stays
  // empty.
  EXPECT_EQ(h3c_->Requests.back().Secret, "");
  // A sum of zero means all four runs returned 0.
  EXPECT_EQ(rc1 + rc2 + rc3 + rc4, 0);
}

TEST_F(Headless, RoutedProxyOptionsFromSettingsAndEnvironment) {
  std::string with_settings = k_profiles;
  // rfind finds the top-level object's closing brace. Replacing it with `,"settings":{...}}` adds
  // a settings key beside profiles and last.
  with_settings.replace(with_settings.rfind('}'), 1,
                       R"(,"settings":{"route_proxy_addr":"127.0.0.1:2000","route_proxy_enabled":"true","route_proxy_match":"10.0.0.0/8"}})");
  Write(with_settings);
  setenv("TARNWICK_ROUTE_PROXY_ADDR", "", 1);  // empty does not remove the stored address
  setenv("TARNWICK_ROUTE_PROXY_FALLBACK", "socks5://127.0.0.1:1", 1);
  // The backend choice is only logged: it appears in the output but not in the Options map checked
  // below.
  setenv("TARNWICK_ROUTE_BACKEND", "netstack", 1);
  auto [rc, out] = Run({"--headless", "--connect", "p-1", "--password", "x"});
  ASSERT_EQ(rc, 0) << out;
  // The stored settings come through unchanged, and the fallback is added from the environment.
  core::Map want = {{"route_proxy_addr", "127.0.0.1:2000"},
                    {"route_proxy_enabled", "true"},
                    {"route_proxy_match", "10.0.0.0/8"},
                    {"route_proxy_fallback", "socks5://127.0.0.1:1"}};
  EXPECT_EQ(h3c_->Requests.back().Options, want);
  EXPECT_NE(out.find("[headless] connecting profile \"p-2\" (h3c gw1:443 as alice)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[headless] TARNWICK_ROUTE_BACKEND=netstack\n"), std::string::npos);
  EXPECT_NE(out.find("[headless] routed proxy on 127.0.0.1:2000 (match \"10.0.0.0/8\", fallback \"socks5://127.0.0.1:1\")\n"),
            std::string::npos)
      << out;
  // Profile fields pass through separately from Options.
  EXPECT_EQ(h3c_->Requests.back().Profile.Fields.at("tun_mode"), "auto");

  // Nothing stored and nothing set: the map stays empty and the defaults (enabled) apply.
  unsetenv("TARNWICK_ROUTE_PROXY_FALLBACK");
  unsetenv("TARNWICK_ROUTE_PROXY_ADDR");
  Write(k_profiles);
  auto [rc2, out2] = Run({"--headless", "--connect", "p-1", "--password", "x"});
  EXPECT_TRUE(h3c_->Requests.back().Options.empty());
  EXPECT_NE(out2.find("[headless] routed proxy on 127.0.0.1:1081"), std::string::npos);
  // "off" turns the routed proxy off, so its log line disappears.
  setenv("TARNWICK_ROUTE_PROXY_ENABLED", "off", 1);
  auto [rc3, out3] = Run({"--headless", "--connect", "p-1", "--password", "x"});
  EXPECT_EQ(out3.find("routed proxy on"), std::string::npos);
}

// One stop request waits for the session's end; a second one abandons its slow goodbye.
TEST_F(Headless, SecondStopRequestAbandonsTheGoodbye) {
  Write(k_profiles);
  struct Case {
    const char* Name;
    rt::Duration Goodbye;
    bool Second;
    const char* Log;
  } cases[] = {
      {"one request", std::chrono::milliseconds(300), false, "goodbye said\n"},
      {"two requests", std::chrono::seconds(30), true, "goodbye abandoned\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Replaces the fixture's providers for this case, so h3c_ records nothing here.
    providers_ = {std::make_shared<SlowGoodbyeProvider>("h3c", c.Goodbye)};
    int asked = 0;
    cmd::tarnwick::StopRequests stops{[] {},
                                      [&](rt::Duration d) {
                                        std::this_thread::sleep_for(d);
                                        // Because && short-circuits, asked only grows in the
                                        // two-request case, where the third wait reports a second
                                        // stop.
                                        return c.Second && ++asked == 3;
                                      }};
    StdoutCapture cap;
    auto t0 = std::chrono::steady_clock::now();
    int rc = cmd::tarnwick::Run({"--headless", "--connect", "p-1"}, providers_, stops);
    auto took = std::chrono::steady_clock::now() - t0;
    auto out = cap.Finish();
    EXPECT_EQ(rc, 0) << out;
    // Five seconds is far below the 30 s goodbye, so a pass shows the wait was abandoned rather
    // than waited out.
    EXPECT_LT(took, std::chrono::seconds(5)) << out;
    EXPECT_NE(out.find(c.Log), std::string::npos) << out;
    EXPECT_EQ(out.find("stopping now") != std::string::npos, c.Second) << out;
    EXPECT_TRUE(out.ends_with("[state] disconnected\n")) << out;
    // No runner task may outlive Run.
    EXPECT_EQ(providers::base::RunningTasks(), 0u);
  }
}

// A pipe standing in for the terminal's input; closing the write end is the end of input.
struct InputPipe {
  // -1 marks a descriptor already closed, so the destructor skips it.
  int Fds[2] = {-1, -1};
  InputPipe() { EXPECT_EQ(pipe(Fds), 0); }
  ~InputPipe() {
    for (int fd : Fds)
      if (fd >= 0) close(fd);
  }
  // The full write must succeed. These small strings fit in the pipe's buffer, so the call does
  // not block.
  void Type(const std::string& s) { ASSERT_EQ(write(Fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Closing the write end makes the reader see end of input. Storing -1 stops the destructor from
  // closing the descriptor a second time.
  void End() {
    close(Fds[1]);
    Fds[1] = -1;
  }
};

// A GIF's leading bytes (60 by 20), padded to n bytes: enough to pass for a captcha.
std::vector<uint8_t> SmallGif(size_t n) {
  // Width and height are two little-endian bytes each. The padding bytes are 7, and any n below 10
  // leaves exactly the 10 header bytes.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 60, 0, 20, 0};
  gif.resize(std::max(n, gif.size()), 7);
  return gif;
}

// The files in `dir` (names only).
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  // Directory order is unspecified, so callers only use the count or the single entry.
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class CaptchaPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-captcha-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Owner-only permissions, the same ones PrivateRuntimeDir demands, for the directory that
    // receives pictures.
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The picture is in a private file while the question waits and gone once it is answered;
// answers are trimmed lines, and an empty line or the end of input is no answer.
TEST_F(CaptchaPrompt, PictureFileLivesAsLongAsTheQuestion) {
  InputPipe in;
  cmd::tarnwick::StdoutObserver ob(in.Fds[0], dir_.string());
  // A PNG's leading bytes, as far as its size.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x3c\0\0\0\x14", 24);
  const std::vector<uint8_t> picture(png.begin(), png.end());
  StdoutCapture cap;
  // Preset to an error, so the check below fails if the asker never assigns it.
  rt::Result<std::string> first = rt::fail(rt::Error("not asked"));
  // OnCaptcha blocks reading the pipe, so it runs on another thread while this one inspects the
  // file and types the answer.
  std::thread asker([&] { first = ob.OnCaptcha(core::Captcha{picture}); });
  ASSERT_TRUE(testsupport::Eventually([&] { return Files(dir_).size() == 1; }));
  fs::path file = dir_ / Files(dir_).at(0);
  EXPECT_TRUE(file.filename().string().starts_with("captcha-")) << file;
  // The picture file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream f(file, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {}), picture);
  // The pieces "  4x" and "7k  \n" form one line, which trims to "4x7k". The following "\n" is an
  // empty line, kept for the second question. "last" stays without a newline until End.
  in.Type("  4x");
  in.Type("7k  \n\nlast");  // a line may arrive in pieces, and several at once
  asker.join();
  // The file is gone once the answer has arrived.
  EXPECT_TRUE(Files(dir_).empty());
  // What is no picture never reaches a file for the user to open, nor asks.
  const std::string page = "<html>busy</html>";
  // HTML bytes are refused before any file is written or any prompt is printed; the expected
  // output below has no prompt for this call.
  auto refused = ob.OnCaptcha(core::Captcha{std::vector<uint8_t>(page.begin(), page.end())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "captcha: the picture is not a PNG, JPEG or GIF image");
  EXPECT_TRUE(Files(dir_).empty());
  // An empty picture writes no file but still prompts; it reads the empty line and fails.
  auto second = ob.OnCaptcha(core::Captcha{});
  in.End();
  auto third = ob.OnCaptcha(core::Captcha{});  // the last line needs no newline
  auto fourth = ob.OnCaptcha(core::Captcha{});
  auto out = cap.Finish();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "4x7k");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "captcha required but no input provided");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "last");
  ASSERT_FALSE(fourth);
  // Only the first question saved a file. Each prompt ends without a newline, and an empty picture
  // is shown as 0 bytes.
  EXPECT_EQ(out, "[captcha] picture saved to " + file.string() +
                     "\n[captcha] 24-byte image; enter answer: [captcha] 0-byte image; enter answer: "
                     "[captcha] 0-byte image; enter answer: [captcha] 0-byte image; enter answer: ");
}

// Stopping the program while a question waits ends it at once, picture removed, and no
// later question waits either.
TEST_F(CaptchaPrompt, CancelEndsAWaitingQuestion) {
  InputPipe in;
  cmd::tarnwick::StdoutObserver ob(in.Fds[0], dir_.string());
  StdoutCapture cap;
  rt::Result<std::string> got;
  std::thread asker([&] { got = ob.OnCaptcha(core::Captcha{SmallGif(100)}); });
  ASSERT_TRUE(testsupport::Eventually([&] { return Files(dir_).size() == 1; }));
  // Called from this thread while the asker is blocked reading; it makes the read return with an
  // error.
  ob.CancelQuestions();
  asker.join();
  // The cancellation persists: a later question fails at once without reading, so it does not wait
  // on the empty pipe.
  auto later = ob.OnCaptcha(core::Captcha{SmallGif(10)});
  cap.Finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "captcha: cancelled");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "captcha: cancelled");
  EXPECT_TRUE(Files(dir_).empty());
}

TEST_F(CaptchaPrompt, RuntimeDirectoryIsPrivate) {
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // Creates or reuses "tarnwick" under XDG_RUNTIME_DIR, with owner-only permissions.
  auto made = cmd::tarnwick::PrivateRuntimeDir();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, (dir_ / "tarnwick").string());
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(cmd::tarnwick::PrivateRuntimeDir());  // found again
  // Opened to others, or not a directory: refused.
  fs::permissions(*made, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto open_dir = cmd::tarnwick::PrivateRuntimeDir();
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().message(), *made + " is not a private directory of this user");
  fs::remove(*made);
  // A symlink is refused even though its target is an owner-only directory.
  fs::create_symlink(dir_, *made);
  EXPECT_FALSE(cmd::tarnwick::PrivateRuntimeDir());
  unsetenv("XDG_RUNTIME_DIR");
}

// A session whose login asks a captcha and gives up when the question fails.
struct CaptchaProvider : RecordingProvider {
  CaptchaProvider() : RecordingProvider("h3c") {}
  rt::Result<std::shared_ptr<core::Session>> Connect(const rt::Context&, const core::ConnectRequest& req,
                                                     std::shared_ptr<core::Observer> ob) override {
    Requests.push_back(req);
    // ob is copied, not moved, because the task lambda below needs it as well.
    auto r = providers::base::Runner::New(ob, {});
    return r->Start([ob](providers::base::Runner& run) -> rt::Error {
      auto answer = ob->OnCaptcha(core::Captcha{SmallGif(64)});
      // Prefixes the error with "client", giving the "client: captcha: cancelled" line the stop
      // test accepts.
      if (!answer) return rt::wrap(answer.error(), "client");
      run.Context().wait();
      return {};
    });
  }
};

// Ctrl-C while the runner's prompt waits on the terminal: the program ends at once and
// cleanly, leaving no picture behind.
TEST_F(Headless, StopWhileTheCaptchaPromptWaits) {
  Write(k_profiles);
  // Sends pictures to dir_/tarnwick, which is the pictures path checked below.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  providers_ = {std::make_shared<CaptchaProvider>()};
  InputPipe in;
  // Replaces stdin with a pipe on which nothing is typed, so the runner's prompt waits until it is
  // cancelled. The saved descriptor restores stdin afterwards.
  int saved_in = dup(0);
  dup2(in.Fds[0], 0);
  fs::path pictures = dir_ / "tarnwick";
  // The first hook blocks until the picture file exists, so the stop arrives while the prompt is
  // waiting.
  cmd::tarnwick::StopRequests stops{
      [&] { EXPECT_TRUE(testsupport::Eventually([&] { return fs::exists(pictures) && Files(pictures).size() == 1; })); },
      [](rt::Duration d) {
        std::this_thread::sleep_for(d);
        return false;
      }};
  StdoutCapture cap;
  auto t0 = std::chrono::steady_clock::now();
  int rc = cmd::tarnwick::Run({"--headless", "--connect", "p-1"}, providers_, stops);
  auto took = std::chrono::steady_clock::now() - t0;
  auto out = cap.Finish();
  dup2(saved_in, 0);
  close(saved_in);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_LT(took, std::chrono::seconds(5)) << out;
  EXPECT_NE(out.find("[captcha] picture saved to " + (pictures / "captcha-").string()), std::string::npos) << out;
  EXPECT_TRUE(Files(pictures).empty());
  // Either final line is accepted: the cancelled login's error, or a plain disconnect.
  EXPECT_TRUE(out.ends_with("[state] error: client: captcha: cancelled\n") || out.ends_with("[state] disconnected\n")) << out;
  EXPECT_EQ(providers::base::RunningTasks(), 0u);
}

// The DPTech stack's lines reach the terminal once each, as whole lines: through the
// session's observer, not also printed by the stack itself.
TEST_F(Headless, DPTechLinesShowOnce) {
  Write(R"({"version":3,"profiles":[
    {"id":"p-9","provider":"dptech","name":"dp","gateway":"127.0.0.1:443","account":"alice","fields":{"tun_mode":"userspace"}}
  ]})");
  std::atomic<int> logins{0};
  ::dptech::client::Deps deps;
  // Every login fails with a plain error. The counter lets the stop hook wait for three attempts.
  deps.Login = [&](const rt::Context&, ::dptech::client::DPTechClient&) {
    ++logins;
    return rt::Error("authentication failed: wrong password");
  };
  // Returns at once unless cancelled, so retry delays take no real time.
  deps.Wait = [](const rt::Context& ctx, rt::Duration) { return !ctx.done(); };
  providers_ = {std::make_shared<dptech::provider::Provider>(dptech::provider::LocalProxies{"127.0.0.1:0", "127.0.0.1:0"},
                                                              deps)};
  cmd::tarnwick::StopRequests stops{[&] { EXPECT_TRUE(testsupport::Eventually([&] { return logins >= 3; })); },
                                    [](rt::Duration d) {
                                      std::this_thread::sleep_for(d);
                                      return false;
                                    }};
  StdoutCapture cap;
  int rc = cmd::tarnwick::Run({"--headless", "--connect", "p-9", "--password", "pw"}, providers_, stops);
  auto out = cap.Finish();
  EXPECT_EQ(rc, 0) << out;
  auto count = [&](const std::string& line) {
    size_t n = 0;
    // Restarting at at + 1 counts every occurrence, including ones that overlap.
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  // Lines from the connect's start appear once. The authenticating line appears once per login,
  // and three logins are made before the plain failures end the attempt.
  EXPECT_EQ(count("] [+] Password source: gui\n"), 1u) << out;
  EXPECT_EQ(count("] [+] Connecting to 127.0.0.1:443 as alice...\n"), 1u) << out;
  EXPECT_EQ(count("] [+] Authenticating with gateway...\n"), 3u) << out;
  // No line is printed twice or left empty, which would show up as a double newline.
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << "a blank line:\n" << out;
}
