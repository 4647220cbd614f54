#include "pkg/userspace/proxy.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/userspace/http_client.hpp"
#include "pkg/userspace/server.hpp"
#include "pkg/userspace/socks.hpp"
#include "pkg/userspace/task.hpp"

namespace userspace {

void handleSOCKS(bufferedConn& c, const connEnv& env) {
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
  bridge(c, r);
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
    auto reaper = Task::start([this] { reap(); });
    if (!reaper) return rt::fail(reaper.error());
    reaper_ = std::move(*reaper);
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
      std::map<uint64_t, Task> live;
      {
        std::lock_guard lk(mu_);
        closing_ = true;
        live.swap(conns_);
      }
      live.clear();  // joins
      {
        std::lock_guard lk(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      reaper_.join();
    });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = ln_->accept();
      if (!c) return;
      auto [cctx, ccancel] = ctx_->with_cancel();
      std::lock_guard lk(mu_);
      if (closing_) return;
      uint64_t id = next_id_++;
      auto t = Task::start([this, id, s = rt::StreamPtr(std::move(*c)), cctx, ccancel]() mutable {
        serveConn(std::move(s), cctx);
        ccancel();  // also drops the registration with the server context
        finished(id);
      });
      if (!t) {
        ccancel();
        continue;  // out of threads: the connection is dropped
      }
      conns_.emplace(id, std::move(*t));
    }
  }

  void serveConn(rt::StreamPtr s, const rt::Context& ctx) {
    bufferedConn c(std::move(s));
    CloseOnCancel guard(ctx, c);
    connEnv env{ctx, dial_, client_.get(), log_};
    auto first = c.peek();
    if (first) {
      if (*first == 0x05)
        handleSOCKS(c, env);
      else
        serveHTTP(c, env);
    }
    c.close();
  }

  void finished(uint64_t id) {
    std::lock_guard lk(mu_);
    done_.push_back(id);
    cv_.notify_all();
  }

  // Joins connection tasks as they end, so a long-running server does not collect them.
  void reap() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !done_.empty(); });
      if (done_.empty() && stop_) return;
      std::vector<Task> ended;
      for (auto id : done_) {
        auto it = conns_.find(id);
        if (it != conns_.end()) {
          ended.push_back(std::move(it->second));
          conns_.erase(it);
        }
      }
      done_.clear();
      lk.unlock();
      ended.clear();
      lk.lock();
    }
  }

  std::unique_ptr<rt::TcpListener> ln_;
  dialFunc dial_;
  std::shared_ptr<HTTPClient> client_;
  rt::Logf log_;
  std::string addr_;
  std::unique_ptr<rt::Context> ctx_;
  std::function<void()> cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Task> conns_;
  std::vector<uint64_t> done_;
  uint64_t next_id_ = 1;
  bool closing_ = false;
  bool stop_ = false;
  std::once_flag closed_;
  Task accept_, reaper_;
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
