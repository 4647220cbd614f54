#pragma once
// A TLS listener with one task per accepted connection: what every family's gateway
// ports have in common. The certificate is self-signed and made at start.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/rt/context.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/tls.hpp"

namespace tools::gatesim {

class TlsServer {
 public:
  // Runs in the connection's own task. `ctx` ends when the server stops: the handler must
  // then close its stream so that blocked reads return.
  using Handler = std::function<void(const rt::Context& ctx, std::unique_ptr<rt::TlsStream> conn)>;

  // `listen` is host:port. Without `cert`, a self-signed certificate with a `key` key is made
  // with the listen host in it next to localhost and 127.0.0.1 (RSA for gateways whose
  // clients want RSA key exchange).
  static rt::Result<std::unique_ptr<TlsServer>> Start(const std::string& listen, Handler handler, rt::Logf log,
                                                      rt::TlsOptions opts = {},
                                                      const std::optional<rt::CertKey>& cert = std::nullopt,
                                                      rt::KeyType key = rt::KeyType::EC);
  ~TlsServer();
  std::string Address() const { return ln_->address(); }
  void Stop();

 private:
  TlsServer() = default;
  void AcceptLoop();
  void Reap(bool all);

  struct Worker {
    std::jthread Thread;
    std::atomic<bool> Done{false};
  };
  static constexpr size_t MaxConnections = 512;

  std::unique_ptr<rt::TcpListener> ln_;
  std::unique_ptr<rt::TlsServerConfig> cfg_;
  Handler handler_;
  rt::Logf log_;
  rt::Context ctx_ = rt::Context::background();
  std::function<void()> cancel_;
  std::mutex mu_;
  std::list<Worker> workers_;
  std::jthread acceptor_;
};

}  // namespace tools::gatesim
