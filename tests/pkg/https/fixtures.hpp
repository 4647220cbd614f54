#pragma once
// Real peers for the HTTPS client tests: a private CA with a leaf for "localhost" made by
// the openssl tool, a python3 web server that serves one scripted site over HTTPS and plain
// HTTP, openssl s_server for old TLS, and a listener that records what reaches a proxy.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/net.hpp"
#include "tests/support/files.hpp"
#include "tools/netlab/netns.hpp"

namespace httpstest {

using Scratch = testsupport::TempDir;

// CA "Test CA" and a leaf for DNS:localhost only (so 127.0.0.1 fails host name checks),
// RSA keys so that plain RSA key exchange suites work too.
struct Pki {
  std::string CaPem, LeafCert, LeafKey;  // CaPem is the text; the others are file paths
  static rt::Result<Pki> Make(const Scratch& dir, const std::string& prefix = "");
};

using testsupport::ReadFile;

// Waits (bounded) until `path` holds a line with `marker` and returns that line.
rt::Result<std::string> WaitForLine(const std::string& path, const std::string& marker, std::chrono::seconds limit);

// The scripted site (see the script in fixtures.cpp for its paths).
class Site {
 public:
  static rt::Result<std::unique_ptr<Site>> Start(const Scratch& dir, const Pki& pki);
  std::string Https(const std::string& host = "localhost") const { return "https://" + host + ":" + std::to_string(https_); }
  std::string Http(const std::string& host = "localhost") const { return "http://" + host + ":" + std::to_string(http_); }

 private:
  std::unique_ptr<netlab::Process> proc_;
  int https_ = 0, http_ = 0;
};

// openssl s_server speaking TLS 1.0 only, with one cipher suite, answering -www status pages.
class OldTlsServer {
 public:
  static rt::Result<std::unique_ptr<OldTlsServer>> Start(const Scratch& dir, const Pki& pki, const std::string& cipher);
  std::string Url() const { return "https://localhost:" + port_ + "/"; }

 private:
  std::unique_ptr<netlab::Process> proc_;
  std::string port_;
};

// Answers every request with `answer` after recording its first line.
class ProxyRecorder {
 public:
  explicit ProxyRecorder(std::string answer);
  ~ProxyRecorder();
  std::string Address() const { return ln_->address(); }
  std::vector<std::string> Seen();

 private:
  std::string answer_;
  std::unique_ptr<rt::TcpListener> ln_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::jthread th_;
};

}  // namespace httpstest
