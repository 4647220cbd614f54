/*
 * Serves local proxy clients as tasks on an asio loop. Server accepts on a duplicate of the
 * listener's descriptor and spawns ServeConn for each client. ServeConn reads the first bytes and
 * passes SOCKS5 clients to HandleSocks and everything else to ServeHttp. DialAndBridge then dials
 * the target, answers the client, forwards bytes that arrived early and bridges the two streams.
 * The counter tasks_, guarded by mu_, covers the accept loop and every served connection, and
 * Close waits for it to reach zero before it tears down the listener, the worker pool and any loop
 * of its own.
 */
#include "pkg/userspace/proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>

#include "pkg/userspace/http_client.hpp"
#include "pkg/userspace/loop.hpp"
#include "pkg/userspace/pool.hpp"
#include "pkg/userspace/server.hpp"
#include "pkg/userspace/socks.hpp"

namespace userspace {

Awaitable<> DialAndBridge(Session& s, const ConnEnv& env, const std::string& host, uint16_t port,
                          boost::beast::flat_buffer& early, std::string_view reply_ok, std::string_view reply_failed,
                          const std::string& what) {
  // The dial is bounded by the connection's context, so closing the server or the connection
  // aborts it.
  auto remote = co_await env.Dial(env.Ctx, host, port);
  if (!remote) {
    // A failure after the context has ended comes from cancellation, so it is not logged.
    if (!env.Ctx.done()) rt::logf(env.Log, "userspace: {}: {}", what, remote.error());
    auto w = co_await s.Client.WriteAll(rt::CBytes(reinterpret_cast<const uint8_t*>(reply_failed.data()), reply_failed.size()));
    (void)w;  // a client that went away needs no answer
    co_return;
  }
  AsyncStream& r = **remote;
  // The stream is published in the session while it lives here, and reset to null before `remote`
  // is destroyed at the end.
  s.Remote = &r;
  if (s.Closed) r.Close();  // the server closed while the dial was on its way
  auto ok = co_await s.Client.WriteAll(rt::CBytes(reinterpret_cast<const uint8_t*>(reply_ok.data()), reply_ok.size()));
  // Bytes the client sent beyond the request are still in `early`, and they go to the remote
  // before bridging so none is lost.
  if (ok && early.size() > 0) {
    auto bytes = early.data();
    ok = co_await r.WriteAll(rt::CBytes(static_cast<const uint8_t*>(bytes.data()), bytes.size()));
    early.consume(early.size());
  }
  // Bridging runs only when both the reply and the early bytes were written.
  if (ok) co_await Bridge(env.Lp, s.Client, r);
  // The remote is closed on every path, whether or not the bridge ran.
  r.Close();
  s.Remote = nullptr;
}

Awaitable<> HandleSocks(Session& s, boost::beast::flat_buffer& buf, const ConnEnv& env) {
  bool method_owed = false;
  auto t = co_await Socks5Handshake(s.Client, buf, method_owed);
  // The method choice, when still owed, goes in front of whatever answers the request.
  std::string ok, refused;
  if (method_owed) ok = refused = std::string(reinterpret_cast<const char*>(SocksMethodNoAuth), sizeof SocksMethodNoAuth);
  if (!t) {
    if (!ok.empty()) {
      auto w = co_await s.Client.WriteAll(rt::CBytes(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
      (void)w;  // the error below is what counts
    }
    if (!env.Ctx.done()) rt::logf(env.Log, "userspace: socks handshake: {}", t.error());
    co_return;
  }
  // Example: when the method choice is owed, `ok` becomes the method bytes followed by
  // SocksReplyOk, and the client gets both in one write.
  ok.append(reinterpret_cast<const char*>(SocksReplyOk), sizeof SocksReplyOk);
  refused.append(reinterpret_cast<const char*>(SocksReplyRefused), sizeof SocksReplyRefused);
  const std::string what = fmt::format("dial {}:{}", t->Host, t->Port);
  co_await DialAndBridge(s, env, t->Host, t->Port, buf, ok, refused, what);
}

namespace {

namespace ip = asio::ip;

class Server final : public ProxyServer {
 public:
  Server(std::unique_ptr<rt::TcpListener> ln, ServerSetup setup)
      : ln_(std::move(ln)), setup_(std::move(setup)), acceptor_(Lp().Io()) {
    addr_ = ln_->address();
    // `ctx_` is a child of the setup's context, so `cancel_` ends it and every connection context
    // derived from it.
    auto [c, cancel] = setup_.Ctx.with_cancel();
    ctx_ = std::make_unique<rt::Context>(c);
    cancel_ = cancel;
    dial_ = setup_.AsyncDial ? setup_.AsyncDial : OffLoopDial(Lp(), workers_, setup_.Dial);
    // The HTTP client uses the same dial as the SOCKS path.
    client_.emplace(Lp(), dial_);
  }

  ~Server() override { Close(); }

  rt::Result<> Start() {
    // The loop accepts on a second descriptor of the listening socket; closing the first
    // (which shuts the socket down) waits for Close.
    int fd = ::fcntl(ln_->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return rt::fail(rt::sys_error("dup listener", errno));
    // Accepted sockets inherit it from the listener, which saves a system call per client.
    const int one = 1;
    // When this fails, each accepted socket sets the option itself in AcceptLoop.
    nodelay_inherited_ = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    boost::system::error_code ec;
    // The family is taken from the address text: a bracketed address is IPv6.
    acceptor_.assign(addr_.starts_with("[") ? ip::tcp::v6() : ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return rt::fail(rt::Error(ec.message()));
    }
    if (!setup_.Lp) {
      own_loop_.Start("tw-proxy");
    }
    // Counted before posting so that Close waits for the accept loop. If the post fails, End
    // undoes the count, and the co_spawn completion calls End once AcceptLoop returns or throws.
    Begin();
    if (!Lp().Post([this] { asio::co_spawn(Lp().Io(), AcceptLoop(), [this](std::exception_ptr) { End(); }); })) {
      End();
      return rt::fail(rt::ErrClosed);
    }
    return {};
  }

  std::string Address() const override { return addr_; }

  void Close() override {
    // call_once runs the teardown once, and concurrent callers wait until it has finished.
    std::call_once(closed_, [this] {
      // Ending the server context closes every served connection and aborts their dials.
      cancel_();
      // The acceptor is touched only on the loop, and closing it makes the pending accept fail
      // with operation_aborted.
      Lp().Post([this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
      });
      {
        std::unique_lock lk(mu_);
        // This blocks the calling thread, and the tasks it waits for can end only while the loop
        // runs on another thread.
        cv_.wait(lk, [&] { return tasks_ == 0; });
      }
      ln_->close();
      workers_.Close();
      own_loop_.Stop();
    });
  }

 private:
  Loop& Lp() { return setup_.Lp ? *setup_.Lp : own_loop_; }

  void Begin() {
    std::lock_guard lk(mu_);
    tasks_++;
  }
  void End() {
    std::lock_guard lk(mu_);
    if (--tasks_ == 0) cv_.notify_all();
  }

  Awaitable<> AcceptLoop() {
    asio::steady_timer pause(Lp().Io());
    while (!ctx_->done()) {
      boost::system::error_code ec;
      ip::tcp::socket sock = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An aborted accept or a closed acceptor ends the loop for good.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if (ec) {
        // Out of descriptors or memory: the client waits in the backlog until some are back.
        pause.expires_after(std::chrono::milliseconds(50));
        // The wait's own error is ignored, and the loop then checks the context again.
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (!nodelay_inherited_) sock.set_option(ip::tcp::no_delay(true), ec);
      // Counted before the spawn, and the completion handler releases the count however ServeConn
      // ends.
      Begin();
      asio::co_spawn(Lp().Io(), ServeConn(std::move(sock)), [this](std::exception_ptr) { End(); });
    }
  }

  Awaitable<> ServeConn(ip::tcp::socket sock) {
    // Shared, because the cancel callback keeps the session alive until its posted close has run.
    auto s = std::make_shared<Session>(std::move(sock));
    // This is a child of the server context, so Close reaches every connection.
    auto [cctx, ccancel] = ctx_->with_cancel();
    {
      // The callback can run on the thread that calls Close, so the session is closed through the
      // loop, which is the only place it is touched.
      auto reg = cctx.on_cancel([this, s] { Lp().Post([s] { s->Close(); }); });
      ConnEnv env{cctx, dial_, *client_, setup_.Log, Lp()};
      boost::beast::flat_buffer buf;
      // The first read takes at most 512 bytes.
      auto space = buf.prepare(512);
      auto first = co_await s->Client.ReadSome(rt::Bytes(static_cast<uint8_t*>(space.data()), space.size()));
      if (first) {
        buf.commit(*first);
        // A first byte of 0x05 is the SOCKS version 5 greeting, and anything else is treated as an
        // HTTP proxy request.
        if (static_cast<const uint8_t*>(buf.data().data())[0] == 0x05)
          co_await HandleSocks(*s, buf, env);
        else
          co_await ServeHttp(*s, buf, env);
      }
    }
    ccancel();  // also drops the registration with the server context
    s->Close();
  }

  std::unique_ptr<rt::TcpListener> ln_;
  ServerSetup setup_;
  Loop own_loop_;  // when the setup names no loop
  TaskPool workers_;  // what still blocks: callers' blocking dials
  ip::tcp::acceptor acceptor_;
  bool nodelay_inherited_ = false;
  AsyncDialFunc dial_;
  std::optional<HTTPClient> client_;
  std::string addr_;
  std::unique_ptr<rt::Context> ctx_;
  std::function<void()> cancel_;

  std::once_flag closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  int tasks_ = 0;  // the accept loop and every served connection
};

}  // namespace

// A server that failed to start is logged and closed but still returned, so its Address stays
// available.
std::unique_ptr<ProxyServer> StartProxyServer(std::unique_ptr<rt::TcpListener> ln, ServerSetup setup) {
  auto log = setup.Log;
  auto s = std::make_unique<Server>(std::move(ln), std::move(setup));
  if (auto r = s->Start(); !r) {
    rt::logf(log, "userspace: proxy server on {}: {}", s->Address(), r.error());
    s->Close();
  }
  return s;
}

std::unique_ptr<ProxyServer> StartProxyServer(std::unique_ptr<rt::TcpListener> ln, DialFunc dial, rt::Context ctx,
                                              rt::Logf log) {
  // No async dial and no loop, so the server starts its own loop and runs `dial` on its worker
  // pool.
  return StartProxyServer(std::move(ln), ServerSetup{std::move(dial), {}, std::move(ctx), std::move(log), nullptr});
}

}  // namespace userspace
