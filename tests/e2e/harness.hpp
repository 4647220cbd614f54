#pragma once
// End-to-end harness: the built `tarnwick` and `tarnwick-gatesim` programs, each test in a
// network namespace of its own, so the fixed proxy ports (1080, 8080, 1081) and the TUN
// interface never meet another test or the host.
//
//   gateway on 127.0.0.1:4443 (internal remote network: web site and name server on
//   198.18.0.1)  <--TLS over the namespace's loopback-->  tarnwick --headless  <--  curl
//
// `ip` runs inside the namespace only; `resolvectl` and `resolvconf` are recording
// stand-ins placed first on the client's PATH, so the host's resolver is never touched.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rt/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gatesim.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/netns.hpp"

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

using testsupport::CountLinesWith;
using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;
using testsupport::WriteFile;

// A profile field set; the gateway defaults to the simulator's address.
struct ProfileSpec {
  std::string Provider = "h3c";
  std::string Gateway = "127.0.0.1:4443";
  std::map<std::string, std::string> Fields = {{"insecure", "true"}, {"tun_mode", "userspace"}};
};

inline constexpr const char* User = "alice";
inline constexpr const char* Password = "s3cret pass&<word>";
inline constexpr const char* GatewayAddr = "127.0.0.1:4443";
inline constexpr const char* Remote = "198.18.0.1";     // the simulator's web site and name server
inline constexpr const char* KClientIp = "198.18.0.10";  // the first address it hands out
inline constexpr const char* TunName = "tw0";           // per namespace, so a fixed name is fine

class E2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the simulator in the namespace and waits for its "listening" line.
  void StartGateway(const std::vector<std::string>& extra = {});
  void StopGateway();
  void WriteProfile(const ProfileSpec& p = {});
  // Starts `tarnwick --headless` in the namespace with the password in TARNWICK_PASSWORD.
  void StartClient(const std::string& password = Password);
  // Like StartClient, with standard input a pipe the test writes with Answer.
  void StartClientWithInput(const std::string& password = Password);
  // One line to the client's standard input.
  void Answer(const std::string& line);
  // Waits for "[state] connected" (fails the test with the client's output otherwise).
  void WaitConnected();
  // SIGTERM to the client; its exit status (-1 when it had to be killed).
  int StopClient();

  std::string ClientOutput() const { return client_ ? client_->Output() : ""; }
  std::optional<std::string> WaitClientLine(const std::string& needle, Millis timeout = 20s) const;
  // Waits until at least `n` client output lines contain `needle`.
  bool WaitClientCount(const std::string& needle, size_t n, Millis timeout = 20s) const;

  // One control command to the simulator; the reply line.
  std::string Ctl(const std::string& cmd);
  std::string GetEvents() const;
  std::optional<std::string> WaitEvent(const std::string& needle, Millis timeout = 20s) const;
  // Waits until at least `n` events contain `needle`.
  bool WaitEventCount(const std::string& needle, size_t n, Millis timeout = 20s) const;
  // The recorded calls of the resolver stand-ins, one line each ("resolvectl dns tw0 ...").
  std::string ResolverCalls() const;
  // Waits until the recorded calls are exactly `want`; the DNS step comes last when the
  // network configuration is applied, so this also says that the routes are in place.
  bool WaitResolverCalls(const std::string& want, Millis timeout = 10s) const;

  // A command inside the namespace.
  rt::RunResult InNs(const std::vector<std::string>& argv) const;
  // curl inside the namespace, silent but showing errors, bounded in time. Requests without
  // a proxy option should pass {"-x", ""} so that a proxy in the environment is not used.
  rt::RunResult Curl(const std::vector<std::string>& args, int max_seconds = 60) const;
  // The index page of the remote web site (through the SOCKS listener unless `via` says
  // otherwise), as a quick check that traffic flows.
  void ExpectTrafficFlows(const std::vector<std::string>& via = {"--socks5", "127.0.0.1:1080"});
  // Index pages fetched with curl's `Args`, each naming the `Host` asked for and the
  // tunnel's address.
  struct PageCase {
    const char* What;
    std::vector<std::string> Args;
    std::string Host;
  };
  void ExpectPages(const std::vector<PageCase>& cases);

  std::unique_ptr<netlab::NetNS> ns_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<testsupport::GatesimProcess> gateway_;
  std::unique_ptr<netlab::Process> client_;
  std::string family_ = "h3c";  // the simulator's gateway family
  int input_fd_ = -1;           // writing end of the client's standard input, when piped
};

// SHA-256 as lower-case hex: of a file, and of the simulator's download content.
std::string Sha256File(const std::string& path);
std::string Sha256Content(uint64_t length);

}  // namespace e2e
