#include "tests/support/openssl_server.hpp"

#include "pkg/rt/tls.hpp"
#include "tests/support/wait.hpp"

namespace testsupport {

rt::Result<std::unique_ptr<OpensslServer>> OpensslServer::Start(const TempDir& dir, OpensslServerOptions opts) {
  // Plain RSA key exchange needs an RSA certificate.
  auto ck = rt::make_self_signed("gateway.test", {"gateway.test", "127.0.0.1"}, rt::KeyType::RSA);
  if (!ck) return rt::fail(ck.error());
  std::string cert = dir.File("s_server-cert.pem"), key = dir.File("s_server-key.pem");
  WriteFile(cert, ck->cert_pem);
  WriteFile(key, ck->key_pem);
  // -naccept 1 makes the server end after one connection. @SECLEVEL=0 lets OpenSSL use the old
  // suites under TLS 1.0.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert", cert,
                                   "-key", key, "-tls1", "-cipher", opts.Ciphers + ":@SECLEVEL=0"};
  if (!opts.ServerName.empty()) {
    // The name callback that reports the SNI is installed only with a second context.
    for (const auto& a : {"-servername", opts.ServerName.c_str(), "-cert2", cert.c_str(), "-key2", key.c_str()})
      argv.emplace_back(a);
  }
  std::unique_ptr<OpensslServer> s(new OpensslServer());
  // The callbacks keep the heap address, which stays valid after the unique_ptr is moved out on
  // return.
  auto* raw = s.get();
  rt::ChildOptions child_opts;
  child_opts.stderr_line = [raw](const std::string& line) {
    std::lock_guard lk(raw->mu_);
    raw->out_ += line + "\n";
  };
  auto child = rt::Child::start(argv, std::move(child_opts));
  if (!child) return rt::fail(child.error());
  s->child_ = std::move(*child);
  s->reader_ = std::jthread([raw] {
    uint8_t buf[4096];
    for (;;) {
      // The loop ends once a read fails, which closing the child brings about.
      auto n = raw->child_->read(rt::Bytes(buf, sizeof buf));
      if (!n) return;
      std::lock_guard lk(raw->mu_);
      raw->out_.append(reinterpret_cast<const char*>(buf), *n);
    }
  });
  std::string port;
  bool up = Eventually(
      [&] {
        std::lock_guard lk(raw->mu_);
        auto at = raw->out_.find("ACCEPT 127.0.0.1:");
        auto end = at == std::string::npos ? at : raw->out_.find('\n', at);
        if (end == std::string::npos) return false;
        port = raw->out_.substr(at + 17, end - at - 17);
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(10));
  // On this return `s` is destroyed, which closes the child and joins the reader.
  if (!up) return rt::fail(rt::errorf("openssl s_server did not start: {}", s->Output()));
  s->port_ = port;
  return s;
}

OpensslServer::~OpensslServer() {
  // Closing first is what ends the reader's loop. Joining without it could block.
  if (child_) child_->close();
  if (reader_.joinable()) reader_.join();
  // Its standard-error relay writes into out_ until the program is reaped.
  child_.reset();
}

rt::Result<> OpensslServer::Send(std::string_view text) {
  auto n = child_->write(text);
  if (!n) return rt::fail(n.error());
  return {};
}

void OpensslServer::Kill() { child_->close(); }

std::string OpensslServer::Output() {
  std::lock_guard lk(mu_);
  return out_;
}

bool OpensslServer::WaitOutput(std::string_view text, std::chrono::milliseconds limit) {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(10));
}

}  // namespace testsupport
