/*
 * Runs a TLS listener that gives each accepted connection its own thread. Start builds the
 * certificate, the TLS configuration and the listener, and only then starts the acceptor on
 * AcceptLoop. Each connection becomes a Worker in workers_ that handshakes, runs the handler and
 * then raises Done. Reap moves finished Workers out under mu_ and joins them after unlocking. Stop
 * cancels the context, closes the listener, joins the acceptor and then joins every worker.
 */
#include "tools/gatesim/tls_server.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace tools::gatesim {

rt::Result<std::unique_ptr<TlsServer>> TlsServer::Start(const std::string& listen, Handler handler, rt::Logf log,
                                                        rt::TlsOptions opts, const std::optional<rt::CertKey>& cert,
                                                        rt::KeyType key) {
  auto hp = rt::split_host_port(listen);
  if (!hp) return rt::fail(hp.error());
  std::vector<std::string> sans{"localhost", "127.0.0.1"};
  if (!hp->first.empty() && hp->first != "localhost" && hp->first != "127.0.0.1") sans.push_back(hp->first);
  auto ck = cert ? rt::Result<rt::CertKey>(*cert) : rt::make_self_signed("tarnwick-gatesim", sans, key);
  if (!ck) return rt::fail(rt::wrap(ck.error(), "certificate"));
  auto cfg = rt::TlsServerConfig::from_pem(*ck, opts);
  if (!cfg) return rt::fail(rt::wrap(cfg.error(), "tls"));
  auto ln = rt::TcpListener::listen(listen);
  if (!ln) return rt::fail(rt::wrap(ln.error(), "listen {}", listen));

  std::unique_ptr<TlsServer> s(new TlsServer());
  s->ln_ = std::move(*ln);
  s->cfg_ = std::make_unique<rt::TlsServerConfig>(std::move(*cfg));
  s->handler_ = std::move(handler);
  s->log_ = std::move(log);
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // The raw pointer stays valid because the destructor's Stop joins this thread before the members
  // are destroyed.
  s->acceptor_ = std::jthread([p = s.get()] {
    pthread_setname_np(pthread_self(), "gs-accept");
    p->AcceptLoop();
  });
  return s;
}

TlsServer::~TlsServer() { Stop(); }

void TlsServer::Stop() {
  if (cancel_) cancel_();
  // Closing the listener wakes a blocked accept; cancelling first makes that failed accept count
  // as shutdown rather than as an error.
  if (ln_) ln_->close();
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
}

void TlsServer::Reap(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->Done.load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  // Joining happens outside the lock; the list's destructor joins the jthreads.
  finished.clear();
}

void TlsServer::AcceptLoop() {
  for (;;) {
    auto conn = ln_->accept();
    if (!conn) {
      if (ctx_.done() || rt::is(conn.error(), rt::ErrClosed)) return;
      rt::logf(log_, "accept: {}", conn.error());
      if (!rt::sleep(ctx_, std::chrono::milliseconds(100))) return;
      continue;
    }
    Reap(false);
    std::lock_guard lk(mu_);
    if (workers_.size() >= MaxConnections) {
      rt::logf(log_, "accept: too many connections; closing {}", (*conn)->remote_address());
      continue;
    }
    auto& w = workers_.emplace_back();
    // The reference to w stays valid because list nodes keep their address, even when Reap splices
    // them into another list.
    w.Thread = std::jthread([this, &w, c = std::move(*conn)]() mutable {
      pthread_setname_np(pthread_self(), "gs-conn");
      auto peer = c->remote_address();
      auto tls = rt::TlsStream::server(ctx_, std::move(c), *cfg_, std::chrono::seconds(10));
      if (!tls) {
        if (!ctx_.done()) rt::logf(log_, "tls handshake with {}: {}", peer, tls.error());
      } else {
        handler_(ctx_, std::move(*tls));
      }
      // Done is raised last, so Reap(false) joins only threads that are already leaving.
      w.Done = true;
    });
  }
}

}  // namespace tools::gatesim
