#pragma once
// openssl s_server as a raw TLS peer for the TLS 1.0 transports: what it receives appears on
// its output, what it is given goes to the connected client. Only TLS 1.0 with the given
// cipher suites at security level 0, an RSA certificate, one connection.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/rt/process.hpp"
#include "tests/support/files.hpp"

namespace testsupport {

struct OpensslServerOptions {
  // OpenSSL cipher list.
  std::string Ciphers = "AES128-SHA";
  // With a name, the server reports the SNI it receives as `Hostname in TLS extension: "name"`.
  std::string ServerName;
};

class OpensslServer {
 public:
  static rt::Result<std::unique_ptr<OpensslServer>> Start(const TempDir& dir, OpensslServerOptions opts = {});
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  const std::string& Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + port_; }
  // Handed to the client as plaintext (in one or more records).
  rt::Result<> Send(std::string_view text);
  // A clean end: close notification, then the connection closes and the server ends.
  rt::Result<> Shutdown() { return Send("Q\n"); }
  // Ends the server at once by its PID, without a close notification.
  void Kill();
  // Everything it printed so far, the plaintext it received included.
  std::string Output();
  // Waits (bounded) until its output contains `text`.
  bool WaitOutput(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  OpensslServer() = default;
  std::unique_ptr<rt::Child> child_;
  std::string port_;
  std::mutex mu_;
  std::string out_;
  std::jthread reader_;
};

}  // namespace testsupport
