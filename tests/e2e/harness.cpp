#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/gatesim/content.hpp"
#include "tools/gatesim/control.hpp"

extern char** environ;

namespace e2e {

namespace {

std::string buildDir() {
  const char* b = std::getenv("TW_BUILD_DIR");
  return b && *b ? b : TW_BUILD_DIR;
}

std::string tarnwickPath() { return buildDir() + "/cmd/tarnwick/tarnwick"; }
std::string gatesimPath() { return buildDir() + "/tools/gatesim/tarnwick-gatesim"; }

// The output kept in a failure report: the end of it, which says what went wrong.
std::string tail(const std::string& s, size_t max = 6000) {
  return s.size() <= max ? s : "...\n" + s.substr(s.size() - max);
}

// Our environment without anything that would steer the client (TARNWICK_*), with the
// stand-ins first on PATH.
std::vector<std::string> clientEnv(const std::string& stubDir, const std::string& password) {
  std::vector<std::string> env;
  std::string path;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("TARNWICK_", 0) == 0) continue;
    if (v.rfind("PATH=", 0) == 0) {
      path = v.substr(5);
      continue;
    }
    env.push_back(v);
  }
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  // `ip` lives in an sbin directory that a test runner's PATH may lack.
  env.push_back("PATH=" + stubDir + ":" + path + ":/usr/local/sbin:/usr/sbin:/sbin");
  env.push_back("TARNWICK_PASSWORD=" + password);
  return env;
}

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
      out.push_back(digits[md[i] >> 4]);
      out.push_back(digits[md[i] & 15]);
    }
    return out;
  }
};

}  // namespace

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tw-e2e-XXXXXX";
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, unsigned mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto& l : splitLines(text))
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

rt::Result<std::unique_ptr<Child>> Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                                const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rt::fail(rt::sys_error("spawn " + argv[0], rc));
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->log_ = logPath;
  return c;
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  if (!signalAndWait(SIGTERM, 20s)) signalAndWait(SIGKILL, 10s);
}

std::optional<std::string> Child::waitLine(const std::string& needle, Millis timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& l : splitLines(output()))
      if (l.find(needle) != std::string::npos) return l;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::optional<int> Child::wait(Millis timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<int> Child::signalAndWait(int sig, Millis timeout) {
  if (status_) return status_;
  ::kill(pid_, sig);
  return wait(timeout);
}

std::string sha256File(const std::string& path) {
  Sha256 h;
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (f) {
    f.read(buf.data(), std::streamsize(buf.size()));
    h.update(buf.data(), size_t(f.gcount()));
  }
  return h.hex();
}

std::string sha256Content(uint64_t length) {
  auto& p = tools::gatesim::ContentPattern::get();
  Sha256 h;
  for (uint64_t off = 0; off < length;) {
    size_t n = size_t(std::min<uint64_t>(length - off, tools::gatesim::ContentPattern::kMaxSlice));
    h.update(p.at(off), n);
    off += n;
  }
  return h.hex();
}

void E2E::SetUp() {
  TW_SKIP_UNLESS_ROOT();
  auto ns = netlab::NetNS::create();
  ASSERT_TRUE(ns) << ns.error().message();
  ns_ = std::move(*ns);
  dir_ = std::make_unique<TempDir>();
  ASSERT_FALSE(dir_->path().empty());
  ::mkdir(dir_->file("config").c_str(), 0700);
  ::mkdir(dir_->file("stubs").c_str(), 0700);
  for (auto* prog : {"resolvectl", "resolvconf"}) {
    writeFile(dir_->file("stubs/") + prog,
              std::string("#!/bin/sh\n# Records the call instead of changing any resolver.\necho \"") + prog +
                  " $*\" >> '" + dir_->file("resolver-calls") + "'\nexit 0\n",
              0700);
  }
}

void E2E::TearDown() {
  if (client_) {
    client_->signalAndWait(SIGTERM, 25s);
    EXPECT_EQ(client_->output().find(kPassword), std::string::npos) << "the password appeared in the client's output";
  }
  if (HasFailure()) {
    if (client_) std::cerr << "---- tarnwick output ----\n" << tail(client_->output()) << "\n";
    if (gateway_) std::cerr << "---- simulator output ----\n" << tail(gateway_->output()) << "\n";
    if (dir_) std::cerr << "---- simulator events ----\n" << tail(events()) << "\n";
  }
  client_.reset();
  gateway_.reset();
  ns_.reset();
  dir_.reset();
}

void E2E::startGateway(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"ip",         "netns",         "exec",   ns_->name(),           gatesimPath(),
                                "--family",   "h3c",           "--listen", kGatewayAddr,        "--account",
                                kUser,        "--password",    kPassword, "--events",           dir_->file("events.log"),
                                "--control",  dir_->file("ctl.sock")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  auto c = Child::start(argv, env, dir_->file("gateway.log"));
  ASSERT_TRUE(c) << c.error().message();
  gateway_ = std::move(*c);
  ASSERT_TRUE(gateway_->waitLine(std::string("listening ") + kGatewayAddr, 20s)) << gateway_->output();
}

void E2E::stopGateway() {
  if (!gateway_) return;
  auto st = gateway_->signalAndWait(SIGTERM, 15s);
  EXPECT_EQ(st, std::optional<int>(0)) << gateway_->output();
}

void E2E::writeProfile(const ProfileSpec& p) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (auto& [k, v] : p.fields) fields[k] = v;
  nlohmann::ordered_json doc = {
      {"version", 3},
      {"profiles",
       {{{"id", "p-1"}, {"provider", "h3c"}, {"name", "demo"}, {"gateway", p.gateway}, {"account", kUser}, {"fields", fields}}}},
      {"last", "p-1"}};
  writeFile(dir_->file("config/profiles.json"), doc.dump(2) + "\n");
}

void E2E::startClient(const std::string& password) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns_->name(), tarnwickPath(), "--headless", "--config-dir",
                                dir_->file("config")};
  auto c = Child::start(argv, clientEnv(dir_->file("stubs"), password), dir_->file("client.log"));
  ASSERT_TRUE(c) << c.error().message();
  client_ = std::move(*c);
}

void E2E::waitConnected() {
  ASSERT_TRUE(client_);
  auto line = client_->waitLine("[state] ", 30s);
  ASSERT_TRUE(line) << "no state reported within 30 s";
  ASSERT_EQ(*line, "[state] connected");
}

int E2E::stopClient() {
  if (!client_) return -1;
  auto st = client_->signalAndWait(SIGTERM, 25s);
  if (!st) st = client_->signalAndWait(SIGKILL, 10s);
  return st ? *st : -1;
}

std::optional<std::string> E2E::waitClientLine(const std::string& needle, Millis timeout) const {
  if (!client_) return std::nullopt;
  return client_->waitLine(needle, timeout);
}

bool E2E::waitClientCount(const std::string& needle, size_t n, Millis timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (countLines(clientOutput(), needle) >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string E2E::ctl(const std::string& cmd) {
  auto r = tools::gatesim::control_request(dir_->file("ctl.sock"), cmd);
  return r ? *r : "request failed: " + r.error().message();
}

std::string E2E::events() const { return readFile(dir_->file("events.log")); }

std::optional<std::string> E2E::waitEvent(const std::string& needle, Millis timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& l : splitLines(events()))
      if (l.find(needle) != std::string::npos) return l;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::string E2E::resolverCalls() const { return readFile(dir_->file("resolver-calls")); }

bool E2E::waitResolverCalls(const std::string& want, Millis timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (resolverCalls() == want) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

rt::RunResult E2E::inNs(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", ns_->name()};
  full.insert(full.end(), argv.begin(), argv.end());
  auto r = rt::run_output(full);
  if (!r) return rt::RunResult{-1, r.error().message()};
  return *r;
}

rt::RunResult E2E::curl(const std::vector<std::string>& args, int maxSeconds) const {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", std::to_string(maxSeconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  return inNs(argv);
}

void E2E::expectTrafficFlows(const std::vector<std::string>& via) {
  std::vector<std::string> args = via;
  args.push_back(std::string("http://") + kRemote + "/");
  auto r = curl(args, 30);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(std::string("Your tunnel address: ") + kClientIP), std::string::npos) << r.output;
}

}  // namespace e2e
