#include "pkg/userspace/proxy.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/userspace/http_client.hpp"
#include "pkg/userspace/pool.hpp"
#include "pkg/userspace/server.hpp"
#include "pkg/userspace/socks.hpp"
#include "pkg/userspace/task.hpp"

namespace userspace {

void handleSOCKS(rt::BufferedStream& c, const connEnv& env) {
  auto t = socks5Handshake(c);
  if (!t) {
    if (!env.ctx.done()) rt::logf(env.log, "userspace: socks handshake: {}", t.error());
    return;
  }
  auto remote = env.dial(env.ctx, t->host, t->port);
  if (!remote) {
    (void)c.write(rt::CBytes(kSocksReplyRefused, sizeof kSocksReplyRefused));
    if (!env.ctx.done()) rt::logf(env.log, "userspace: dial {}:{}: {}", t->host, t->port, remote.error());
    return;
  }
  rt::Stream& r = **remote;
  CloseOnCancel guard(env.ctx, r);
  if (!c.write(rt::CBytes(kSocksReplyOK, sizeof kSocksReplyOK))) {
    r.close();
    return;
  }
  bridge(c, r, env.pool);
}

namespace {

class Server final : public ProxyServer {
 public:
  Server(std::unique_ptr<rt::TcpListener> ln, dialFunc dial, std::shared_ptr<HTTPClient> client, const rt::Context& ctx,
         rt::Logf log)
      : ln_(std::move(ln)), dial_(std::move(dial)), client_(std::move(client)), log_(std::move(log)) {
    addr_ = ln_->address();
    auto [c, cancel] = ctx.with_cancel();
    ctx_ = std::make_unique<rt::Context>(c);
    cancel_ = cancel;
  }

  ~Server() override { close(); }

  rt::Result<> start() {
    auto acceptor = Task::start([this] { acceptLoop(); });
    if (!acceptor) return rt::fail(acceptor.error());
    accept_ = std::move(*acceptor);
    return {};
  }

  std::string address() const override { return addr_; }

  void close() override {
    std::call_once(closed_, [this] {
      // Ending the server context closes every served connection and aborts their dials.
      cancel_();
      ln_->close();
      accept_.join();
      workers_.close();  // waits for every connection's work
    });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      auto [cctx, ccancel] = ctx_->with_cancel();
      auto r = workers_.run([this, s = rt::StreamPtr(std::move(*c)), cctx, ccancel]() mutable {
        serveConn(std::move(s), cctx);
        ccancel();  // also drops the registration with the server context
      });
      if (!r) ccancel();  // out of threads, or closing: the connection is dropped
    }
  }

  void serveConn(rt::StreamPtr s, const rt::Context& ctx) {
    rt::BufferedStream c(std::move(s));
    CloseOnCancel guard(ctx, c);
    connEnv env{ctx, dial_, client_.get(), log_, &workers_};
    auto first = c.peek();
    if (first) {
      if (*first == 0x05)
        handleSOCKS(c, env);
      else
        serveHTTP(c, env);
    }
    c.close();
  }

  std::unique_ptr<rt::TcpListener> ln_;
  dialFunc dial_;
  std::shared_ptr<HTTPClient> client_;
  rt::Logf log_;
  std::string addr_;
  std::unique_ptr<rt::Context> ctx_;
  std::function<void()> cancel_;

  std::once_flag closed_;
  TaskPool workers_;  // connections and the second direction of their bridges
  Task accept_;
};

}  // namespace

std::unique_ptr<ProxyServer> startProxyServer(std::unique_ptr<rt::TcpListener> ln, dialFunc dial,
                                              std::shared_ptr<HTTPClient> client, rt::Context ctx, rt::Logf log) {
  auto s = std::make_unique<Server>(std::move(ln), std::move(dial), std::move(client), ctx, log);
  if (auto r = s->start(); !r) {
    rt::logf(log, "userspace: proxy server on {}: {}", s->address(), r.error());
    s->close();
  }
  return s;
}

}  // namespace userspace
