#include "pkg/userspace/async_stream.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"

namespace userspace {

namespace {

rt::Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return rt::ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return rt::ErrClosed;
  return rt::Error(ec.message());
}

}  // namespace

// A read or write the socket can take at once is done at once: an asynchronous operation
// that completes immediately still goes through the loop's queue (and a poll of the
// reactor), and most of ours do, since a wait for readability comes before most reads.
// nullopt: it would wait.
std::optional<rt::Result<size_t>> SocketStream::TryRead(rt::Bytes buf) {
  if (!s_.is_open()) return rt::fail(rt::ErrClosed);
  for (;;) {
    ssize_t n = ::recv(s_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return rt::fail(rt::ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return rt::fail(SocketError(boost::system::error_code(errno, boost::system::system_category())));
  }
}

Awaitable<rt::Result<size_t>> SocketStream::ReadSome(rt::Bytes buf) {
  if (!buf.empty()) {
    if (auto r = TryRead(buf)) co_return std::move(*r);
  }
  boost::system::error_code ec;
  size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return rt::fail(SocketError(ec));
  co_return n;
}

Awaitable<rt::Result<>> SocketStream::WriteAll(rt::CBytes buf) {
  if (!s_.is_open()) co_return rt::fail(rt::ErrClosed);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::send(s_.native_handle(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    co_return rt::fail(SocketError(boost::system::error_code(errno, boost::system::system_category())));
  }
  if (done == buf.size()) co_return rt::Result<>{};
  boost::system::error_code ec;
  auto rest = asio::buffer(buf.data() + done, buf.size() - done);
  co_await asio::async_write(s_, rest, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return rt::fail(SocketError(ec));
  co_return rt::Result<>{};
}

Awaitable<> SocketStream::WaitReadable() {
  boost::system::error_code ec;  // a failure shows in the read that follows
  co_await s_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

void SocketStream::Close() {
  boost::system::error_code ec;
  s_.close(ec);
}

// GCC 12 mishandles temporaries with destructors inside a co_await expression (they can be
// destroyed twice), so what the awaited call takes is built as a named local first.

Awaitable<rt::Result<size_t>> ThreadedStream::ReadSome(rt::Bytes buf) {
  auto op = [s = s_, buf] { return s->read(buf); };
  rt::Result<size_t> refused = rt::fail(rt::ErrClosed);
  auto n = co_await OffLoop(loop_, pool_, std::move(op), std::move(refused));
  co_return n;
}

Awaitable<rt::Result<>> ThreadedStream::WriteAll(rt::CBytes buf) {
  auto op = [s = s_, buf] { return s->write(buf); };
  rt::Result<size_t> refused = rt::fail(rt::ErrClosed);
  auto n = co_await OffLoop(loop_, pool_, std::move(op), std::move(refused));
  if (!n) co_return rt::fail(n.error());
  co_return rt::Result<>{};
}

namespace {

// The resolver's failure in the words of the C library, as the blocking dial reports it.
std::string LookupText(const boost::system::error_code& ec) {
  namespace e = asio::error;
  if (ec == e::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == e::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == e::no_recovery) return gai_strerror(EAI_FAIL);
  if (ec == e::service_not_found) return gai_strerror(EAI_SERVICE);
  return ec.message();
}

// What a dial in progress holds; ending the context or reaching the deadline closes it,
// which ends the operation it waits in.
struct Dialing {
  explicit Dialing(asio::io_context& io) : Resolver(io), Sock(io), Timer(io) {}
  asio::ip::tcp::resolver Resolver;
  asio::ip::tcp::socket Sock;
  asio::steady_timer Timer;
  bool Stopped = false;
  void Stop() {
    Stopped = true;
    Resolver.cancel();
    boost::system::error_code ec;
    Sock.close(ec);
  }
};

}  // namespace

Awaitable<rt::Result<AsyncStreamPtr>> DialSocketAsync(Loop& loop, const rt::Context& ctx, std::string host, uint16_t port,
                                                      rt::Duration timeout) {
  namespace ip = asio::ip;
  const std::string target = rt::join_host_port(host, port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto d = std::make_shared<Dialing>(loop.Io());
  const rt::TimePoint deadline = ctx.deadline_or(timeout);
  d->Timer.expires_at(deadline);
  d->Timer.async_wait([w = std::weak_ptr<Dialing>(d)](const boost::system::error_code& ec) {
    if (auto x = w.lock(); x && !ec) x->Stop();
  });
  auto reg = ctx.on_cancel([&loop, w = std::weak_ptr<Dialing>(d)] {
    loop.Post([w] {
      if (auto x = w.lock()) x->Stop();
    });
  });
  // How a dial that was stopped ended.
  auto stopped = [&]() -> rt::Result<AsyncStreamPtr> {
    if (ctx.done()) return rt::fail(rt::wrap(ctx.err(), "dial tcp {}", target));
    return rt::fail(rt::wrap(rt::ErrTimeout, "dial tcp {}", target));
  };

  std::vector<ip::tcp::endpoint> eps;
  boost::system::error_code ec;
  if (auto lit = rt::IP::parse(host)) {
    auto sa = rt::to_sockaddr(*lit, port);
    ip::tcp::endpoint ep;
    std::memcpy(ep.data(), sa.get(), std::min<size_t>(sa.len, ep.capacity()));
    ep.resize(sa.len);
    eps.push_back(ep);
  } else {
    // As the blocking dial: addresses of configured families first, any at all after.
    const std::string service = std::to_string(port);
    auto found = co_await d->Resolver.async_resolve(host, service, ip::resolver_base::address_configured,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec && !d->Stopped)
      found = co_await d->Resolver.async_resolve(host, service, ip::resolver_base::flags(),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (d->Stopped) co_return stopped();
    if (ec) co_return rt::fail(rt::errorf("dial tcp {}: lookup {}: {}", target, host, LookupText(ec)));
    for (const auto& e : found) eps.push_back(e.endpoint());
  }
  rt::Error last;
  for (const auto& ep : eps) {
    if (d->Stopped) co_return stopped();
    d->Sock.open(ep.protocol(), ec);
    if (ec) {
      last = rt::sys_error("socket", ec.value());
      continue;
    }
    d->Sock.set_option(ip::tcp::no_delay(true), ec);
    co_await d->Sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (d->Stopped) co_return stopped();
    if (!ec) co_return AsyncStreamPtr(std::make_unique<SocketStream>(std::move(d->Sock)));
    last = rt::wrap(rt::sys_error("connect", ec.value()), "dial tcp {}", target);
    d->Sock.close(ec);
  }
  if (!last) last = rt::errorf("dial tcp {}: no address", target);
  co_return rt::fail(last);
}

AsyncDialFunc OffLoopDial(Loop& loop, TaskPool& pool,
                          std::function<rt::Result<rt::StreamPtr>(const rt::Context&, const std::string&, uint16_t)> dial) {
  return [&loop, &pool, dial = std::move(dial)](const rt::Context& ctx, const std::string& host,
                                                uint16_t port) -> Awaitable<rt::Result<AsyncStreamPtr>> {
    auto op = [&dial, ctx, host, port] { return dial(ctx, host, port); };
    rt::Result<rt::StreamPtr> refused = rt::fail(rt::Error("no worker thread for the dial"));
    auto s = co_await OffLoop(loop, pool, std::move(op), std::move(refused));
    if (!s) co_return rt::fail(s.error());
    co_return AsyncStreamPtr(std::make_unique<ThreadedStream>(loop, pool, std::move(*s)));
  };
}

}  // namespace userspace
