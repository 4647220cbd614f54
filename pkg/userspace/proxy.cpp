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

void HandleSocks(rt::BufferedStream& c, const ConnEnv& env) {
  auto t = Socks5Handshake(c);
  if (!t) {
    if (!env.Ctx.done()) rt::logf(env.Log, "userspace: socks handshake: {}", t.error());
    return;
  }
  auto remote = env.Dial(env.Ctx, t->Host, t->Port);
  if (!remote) {
    (void)c.write(rt::CBytes(SocksReplyRefused, sizeof SocksReplyRefused));
    if (!env.Ctx.done()) rt::logf(env.Log, "userspace: dial {}:{}: {}", t->Host, t->Port, remote.error());
    return;
  }
  rt::Stream& r = **remote;
  CloseOnCancel guard(env.Ctx, r);
  if (!c.write(rt::CBytes(KSocksReplyOk, sizeof KSocksReplyOk))) {
    r.close();
    return;
  }
  Bridge(c, r, env.Pool);
}

namespace {

class Server final : public ProxyServer {
 public:
  Server(std::unique_ptr<rt::TcpListener> ln, DialFunc dial, std::shared_ptr<HTTPClient> client, const rt::Context& ctx,
         rt::Logf log)
      : ln_(std::move(ln)), dial_(std::move(dial)), client_(std::move(client)), log_(std::move(log)) {
    addr_ = ln_->address();
    auto [c, cancel] = ctx.with_cancel();
    ctx_ = std::make_unique<rt::Context>(c);
    cancel_ = cancel;
  }

  ~Server() override { Close(); }

  rt::Result<> Start() {
    auto acceptor = Task::Start([this] { AcceptLoop(); });
    if (!acceptor) return rt::fail(acceptor.error());
    accept_ = std::move(*acceptor);
    return {};
  }

  std::string Address() const override { return addr_; }

  void Close() override {
    std::call_once(closed_, [this] {
      // Ending the server context closes every served connection and aborts their dials.
      cancel_();
      ln_->close();
      accept_.Join();
      workers_.Close();  // waits for every connection's work
    });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      auto [cctx, ccancel] = ctx_->with_cancel();
      auto r = workers_.Run([this, s = rt::StreamPtr(std::move(*c)), cctx, ccancel]() mutable {
        ServeConn(std::move(s), cctx);
        ccancel();  // also drops the registration with the server context
      });
      if (!r) ccancel();  // out of threads, or closing: the connection is dropped
    }
  }

  void ServeConn(rt::StreamPtr s, const rt::Context& ctx) {
    rt::BufferedStream c(std::move(s));
    CloseOnCancel guard(ctx, c);
    ConnEnv env{ctx, dial_, client_.get(), log_, &workers_};
    auto first = c.peek();
    if (first) {
      if (*first == 0x05)
        HandleSocks(c, env);
      else
        ServeHttp(c, env);
    }
    c.close();
  }

  std::unique_ptr<rt::TcpListener> ln_;
  DialFunc dial_;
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

std::unique_ptr<ProxyServer> StartProxyServer(std::unique_ptr<rt::TcpListener> ln, DialFunc dial,
                                              std::shared_ptr<HTTPClient> client, rt::Context ctx, rt::Logf log) {
  auto s = std::make_unique<Server>(std::move(ln), std::move(dial), std::move(client), ctx, log);
  if (auto r = s->Start(); !r) {
    rt::logf(log, "userspace: proxy server on {}: {}", s->Address(), r.error());
    s->Close();
  }
  return s;
}

}  // namespace userspace
