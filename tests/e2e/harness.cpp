#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/gatesim/content.hpp"
#include "tests/support/wait.hpp"

// The process environment, walked by ClientEnv to build the client's own.
extern char** environ;

namespace e2e {

namespace {

std::string TarnwickPath() { return testsupport::BuildDir() + "/cmd/tarnwick/tarnwick"; }

// The output kept in a failure report: the end of it, which says what went wrong.
std::string Tail(const std::string& s, size_t max = 6000) {
  // For example, a 10000-character output with the default max of 6000 becomes "...\n" followed by
  // its last 6000 characters.
  return s.size() <= max ? s : "...\n" + s.substr(s.size() - max);
}

// Our environment without anything that would steer the client (TARNWICK_*), with the
// stand-ins first on PATH.
std::vector<std::string> ClientEnv(const std::string& stub_dir, const std::string& password) {
  std::vector<std::string> env;
  std::string path;
  // `rfind(prefix, 0) == 0` is a prefix test; TARNWICK_* and XDG_CACHE_HOME are dropped here and
  // set again below, so the caller's values never reach the client.
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("TARNWICK_", 0) == 0 || v.rfind("XDG_CACHE_HOME=", 0) == 0) continue;
    if (v.rfind("PATH=", 0) == 0) {
      // Skips the five characters of "PATH=", keeping only the value, which is rebuilt with the
      // stubs first.
      path = v.substr(5);
      continue;
    }
    env.push_back(v);
  }
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  // `ip` lives in an sbin directory that a test runner's PATH may lack.
  env.push_back("PATH=" + stub_dir + ":" + path + ":/usr/local/sbin:/usr/sbin:/sbin");
  // The password travels only in the environment, not on the command line; TearDown then checks
  // that it never shows up in the client's output.
  env.push_back("TARNWICK_PASSWORD=" + password);
  // Anything the client caches (the TLS helper it writes out) stays in the test's directory.
  env.push_back("XDG_CACHE_HOME=" + stub_dir + "/../cache");
  return env;
}

// One digest per instance: the EVP context is allocated and initialised on construction, fed by
// Update, and finalised by Hex.
struct Sha256 {
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(Ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(Ctx); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(Ctx, p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(Ctx, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
      // Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }
};

}  // namespace

std::string Sha256File(const std::string& path) {
  Sha256 h;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The last read is usually short; gcount gives the bytes actually read, so that partial chunk is
  // still hashed. A file that cannot be opened hashes no bytes.
  while (f) {
    f.read(buf.data(), std::streamsize(buf.size()));
    h.Update(buf.data(), size_t(f.gcount()));
  }
  return h.Hex();
}

std::string Sha256Content(uint64_t length) {
  auto& p = tools::gatesim::ContentPattern::Get();
  Sha256 h;
  for (uint64_t off = 0; off < length;) {
    // The pattern is taken in slices of at most MaxSlice bytes, the last one shorter when length
    // is not a multiple of it.
    size_t n = size_t(std::min<uint64_t>(length - off, tools::gatesim::ContentPattern::MaxSlice));
    h.Update(p.At(off), n);
    off += n;
  }
  return h.Hex();
}

void E2E::SetUp() {
  TW_SKIP_UNLESS_ROOT();
  auto ns = netlab::NetNS::Create();
  ASSERT_TRUE(ns) << ns.error().message();
  ns_ = std::move(*ns);
  dir_ = std::make_unique<TempDir>();
  ASSERT_FALSE(dir_->GetPath().empty());
  ::mkdir(dir_->File("config").c_str(), 0700);
  ::mkdir(dir_->File("stubs").c_str(), 0700);
  for (auto* prog : {"resolvectl", "resolvconf"}) {
    WriteFile(dir_->File("stubs/") + prog,
              std::string("#!/bin/sh\n# Records the call instead of changing any resolver.\necho \"") + prog +
                  " $*\" >> '" + dir_->File("resolver-calls") + "'\nexit 0\n",
              0700);
  }
}

void E2E::TearDown() {
  if (client_) {
    // Waiting for the client first means its whole output is in hand before it is searched for the
    // password.
    client_->SignalAndWait(SIGTERM, 25s);
    EXPECT_EQ(client_->Output().find(Password), std::string::npos) << "the password appeared in the client's output";
  }
  if (HasFailure()) {
    if (client_) std::cerr << "---- tarnwick output ----\n" << Tail(client_->Output()) << "\n";
    if (gateway_) std::cerr << "---- simulator output ----\n" << Tail(gateway_->Output()) << "\n";
    if (gateway_) std::cerr << "---- simulator events ----\n" << Tail(GetEvents()) << "\n";
  }
  // Resetting the descriptor keeps a second TearDown or later code from closing it again.
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
  // The processes go before the namespace they run in and the directory they log into.
  client_.reset();
  gateway_.reset();
  ns_.reset();
  dir_.reset();
}

void E2E::StartGateway(const std::vector<std::string>& extra) {
  testsupport::GatesimOptions o;
  o.Netns = ns_->Name();
  o.Listen = GatewayAddr;
  o.Password = Password;
  o.Family = family_;
  o.Args = extra;
  gateway_ = std::make_unique<testsupport::GatesimProcess>(o);
  // An ASSERT here only leaves this helper; the calling test keeps running unless it checks for a
  // fatal failure.
  ASSERT_TRUE(gateway_->Ok());
  ASSERT_EQ(gateway_->Addr(), GatewayAddr);
}

void E2E::StopGateway() {
  if (!gateway_) return;
  EXPECT_EQ(gateway_->Stop(), 0) << gateway_->Output();
}

void E2E::WriteProfile(const ProfileSpec& p) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (auto& [k, v] : p.Fields) fields[k] = v;
  // One profile, "p-1", which `last` selects; the account is always User.
  nlohmann::ordered_json doc = {
      {"version", 3},
      {"profiles",
       {{{"id", "p-1"}, {"provider", p.Provider}, {"name", "demo"}, {"gateway", p.Gateway}, {"account", User}, {"fields", fields}}}},
      {"last", "p-1"}};
  WriteFile(dir_->File("config/profiles.json"), doc.dump(2) + "\n");
}

void E2E::StartClient(const std::string& password) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns_->Name(), TarnwickPath(), "--headless", "--config-dir",
                                dir_->File("config")};
  auto c = netlab::Process::Start(argv, dir_->File("client.log"), ClientEnv(dir_->File("stubs"), password));
  ASSERT_TRUE(c) << c.error().message();
  client_ = std::move(*c);
}

void E2E::StartClientWithInput(const std::string& password) {
  auto fifo = dir_->File("stdin");
  // mkfifo fails when the path exists, so this works once per test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read-write, so opening does not wait for the reader; the shell's redirection then
  // opens at once too and execs the client in its place (same pid).
  input_fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input_fd_, 0);
  // With `sh -c`, the first argument after the script is `$0`, so `$0` is the client binary and
  // `$@` its options.
  std::vector<std::string> argv{"ip", "netns", "exec", ns_->Name(), "sh", "-c", "exec \"$0\" \"$@\" < \"" + fifo + "\"",
                                TarnwickPath(), "--headless", "--config-dir", dir_->File("config")};
  auto c = netlab::Process::Start(argv, dir_->File("client.log"), ClientEnv(dir_->File("stubs"), password));
  ASSERT_TRUE(c) << c.error().message();
  client_ = std::move(*c);
}

void E2E::Answer(const std::string& line) {
  ASSERT_GE(input_fd_, 0);
  std::string text = line + "\n";
  // The whole line must go in one write, or the test fails.
  ASSERT_EQ(::write(input_fd_, text.data(), text.size()), ssize_t(text.size()));
}

void E2E::WaitConnected() {
  ASSERT_TRUE(client_);
  // The first state line decides: any state other than connected, such as an error, fails here.
  auto line = client_->WaitLine("[state] ", 30s);
  ASSERT_TRUE(line) << "no state reported within 30 s";
  ASSERT_EQ(*line, "[state] connected");
}

int E2E::StopClient() {
  if (!client_) return -1;
  auto st = client_->SignalAndWait(SIGTERM, 25s);
  // SIGTERM gets 25 s; only if no status came back is SIGKILL sent, with 10 s more; -1 means
  // neither produced one.
  if (!st) st = client_->SignalAndWait(SIGKILL, 10s);
  return st ? *st : -1;
}

std::optional<std::string> E2E::WaitClientLine(const std::string& needle, Millis timeout) const {
  if (!client_) return std::nullopt;
  return client_->WaitLine(needle, timeout);
}

bool E2E::WaitEventCount(const std::string& needle, size_t n, Millis timeout) const {
  // Polls every 50 ms; matching lines are counted afresh each time, and at least `n` is enough.
  return testsupport::Eventually([&] { return CountLinesWith(GetEvents(), needle) >= n; }, timeout, 50ms);
}

bool E2E::WaitClientCount(const std::string& needle, size_t n, Millis timeout) const {
  return testsupport::Eventually([&] { return CountLinesWith(ClientOutput(), needle) >= n; }, timeout, 50ms);
}

// "no gateway" never equals an "ok ..." reply, so a test comparing the reply fails instead of
// crashing.
std::string E2E::Ctl(const std::string& cmd) { return gateway_ ? gateway_->Ctl(cmd) : "no gateway"; }

std::string E2E::GetEvents() const { return gateway_ ? gateway_->EventsText() : ""; }

std::optional<std::string> E2E::WaitEvent(const std::string& needle, Millis timeout) const {
  if (!gateway_) return std::nullopt;
  return gateway_->WaitEvent(needle, timeout);
}

std::string E2E::ResolverCalls() const { return ReadFile(dir_->File("resolver-calls")); }

bool E2E::WaitResolverCalls(const std::string& want, Millis timeout) const {
  // Exact equality, polled every 20 ms: an extra or reordered call keeps it false until the
  // timeout.
  return testsupport::Eventually([&] { return ResolverCalls() == want; }, timeout, 20ms);
}

rt::RunResult E2E::InNs(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", ns_->Name()};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = rt::run_output(full);
  // A command that could not be run becomes status -1, with the error message as its output.
  if (!r) return rt::RunResult{-1, r.error().message()};
  return *r;
}

rt::RunResult E2E::Curl(const std::vector<std::string>& args, int max_seconds) const {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", std::to_string(max_seconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  return InNs(argv);
}

void E2E::ExpectTrafficFlows(const std::vector<std::string>& via) {
  std::vector<std::string> args = via;
  args.push_back(std::string("http://") + Remote + "/");
  auto r = Curl(args, 30);
  EXPECT_EQ(r.status, 0) << r.output;
  // The page echoes the address the request came from, so finding KClientIp shows the request went
  // through the tunnel.
  EXPECT_NE(r.output.find(std::string("Your tunnel address: ") + KClientIp), std::string::npos) << r.output;
}

void E2E::ExpectPages(const std::vector<PageCase>& cases) {
  for (const auto& c : cases) {
    // SCOPED_TRACE tags each failure with its case; a failed curl stops the remaining cases.
    SCOPED_TRACE(c.What);
    auto r = Curl(c.Args, 30);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Host: " + c.Host + "<br>Your tunnel address: " + KClientIp), std::string::npos) << r.output;
  }
}

}  // namespace e2e
