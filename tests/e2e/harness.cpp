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

extern char** environ;

namespace e2e {

namespace {

std::string tarnwickPath() { return testsupport::BuildDir() + "/cmd/tarnwick/tarnwick"; }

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
    WriteFile(dir_->file("stubs/") + prog,
              std::string("#!/bin/sh\n# Records the call instead of changing any resolver.\necho \"") + prog +
                  " $*\" >> '" + dir_->file("resolver-calls") + "'\nexit 0\n",
              0700);
  }
}

void E2E::TearDown() {
  if (client_) {
    client_->SignalAndWait(SIGTERM, 25s);
    EXPECT_EQ(client_->Output().find(kPassword), std::string::npos) << "the password appeared in the client's output";
  }
  if (HasFailure()) {
    if (client_) std::cerr << "---- tarnwick output ----\n" << tail(client_->Output()) << "\n";
    if (gateway_) std::cerr << "---- simulator output ----\n" << tail(gateway_->Output()) << "\n";
    if (gateway_) std::cerr << "---- simulator events ----\n" << tail(events()) << "\n";
  }
  client_.reset();
  gateway_.reset();
  ns_.reset();
  dir_.reset();
}

void E2E::startGateway(const std::vector<std::string>& extra) {
  testsupport::GatesimOptions o;
  o.netns = ns_->name();
  o.listen = kGatewayAddr;
  o.password = kPassword;
  o.args = extra;
  gateway_ = std::make_unique<testsupport::GatesimProcess>(o);
  ASSERT_TRUE(gateway_->Ok());
  ASSERT_EQ(gateway_->Addr(), kGatewayAddr);
}

void E2E::stopGateway() {
  if (!gateway_) return;
  EXPECT_EQ(gateway_->Stop(), 0) << gateway_->Output();
}

void E2E::writeProfile(const ProfileSpec& p) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (auto& [k, v] : p.fields) fields[k] = v;
  nlohmann::ordered_json doc = {
      {"version", 3},
      {"profiles",
       {{{"id", "p-1"}, {"provider", "h3c"}, {"name", "demo"}, {"gateway", p.gateway}, {"account", kUser}, {"fields", fields}}}},
      {"last", "p-1"}};
  WriteFile(dir_->file("config/profiles.json"), doc.dump(2) + "\n");
}

void E2E::startClient(const std::string& password) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns_->name(), tarnwickPath(), "--headless", "--config-dir",
                                dir_->file("config")};
  auto c = netlab::Process::start(argv, dir_->file("client.log"), clientEnv(dir_->file("stubs"), password));
  ASSERT_TRUE(c) << c.error().message();
  client_ = std::move(*c);
}

void E2E::waitConnected() {
  ASSERT_TRUE(client_);
  auto line = client_->WaitLine("[state] ", 30s);
  ASSERT_TRUE(line) << "no state reported within 30 s";
  ASSERT_EQ(*line, "[state] connected");
}

int E2E::stopClient() {
  if (!client_) return -1;
  auto st = client_->SignalAndWait(SIGTERM, 25s);
  if (!st) st = client_->SignalAndWait(SIGKILL, 10s);
  return st ? *st : -1;
}

std::optional<std::string> E2E::waitClientLine(const std::string& needle, Millis timeout) const {
  if (!client_) return std::nullopt;
  return client_->WaitLine(needle, timeout);
}

bool E2E::waitClientCount(const std::string& needle, size_t n, Millis timeout) const {
  return testsupport::Eventually([&] { return CountLinesWith(clientOutput(), needle) >= n; }, timeout, 50ms);
}

std::string E2E::ctl(const std::string& cmd) { return gateway_ ? gateway_->Ctl(cmd) : "no gateway"; }

std::string E2E::events() const { return gateway_ ? gateway_->EventsText() : ""; }

std::optional<std::string> E2E::waitEvent(const std::string& needle, Millis timeout) const {
  if (!gateway_) return std::nullopt;
  return gateway_->WaitEvent(needle, timeout);
}

std::string E2E::resolverCalls() const { return ReadFile(dir_->file("resolver-calls")); }

bool E2E::waitResolverCalls(const std::string& want, Millis timeout) const {
  return testsupport::Eventually([&] { return resolverCalls() == want; }, timeout, 20ms);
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
