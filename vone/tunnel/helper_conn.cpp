/*
 * Carries the TLS stream through a helper child process. DialHelper locates and starts the helper,
 * waits for its one-byte hello, and wraps the child and the buffered reader of its output in a
 * HelperConn. Reads unpack length-prefixed messages into a pending buffer and hand its bytes out;
 * each write is framed as one message under a lock. One deadline serves both directions and is
 * watched by a timer thread started on first use, which closes the connection when the deadline
 * passes. close kills and reaps the child, and only its first call does anything.
 */
#include "vone/tunnel/helper_conn.hpp"

#include <algorithm>
#include <cstring>

#include "pkg/rt/ip.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/text.hpp"
#include "vone/tunnel/helper_file.hpp"

namespace vone::tunnel {

const rt::Error ErrClosedPipe("io: read/write on closed pipe");

namespace {

// The helper's pipes carry little-endian lengths, unlike the big-endian tunnel frames.
uint32_t LittleEndian(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

HelperConn::HelperConn(std::unique_ptr<rt::Child> child, std::unique_ptr<rt::BufferedStream> reader)
    : child_(std::move(child)), r_(std::move(reader)) {}

HelperConn::~HelperConn() {
  close();
  // If the timer thread is itself inside close, the call above returns at once because closed_ is
  // set, and join waits for the timer's close to finish.
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

rt::Result<size_t> HelperConn::read(rt::Bytes buf) {
  if (buf.empty()) return size_t{0};
  // Zero-length messages are read and skipped. Bytes already pending are still handed out after
  // close; only an empty buffer on a closed connection gives end of stream.
  while (pending_at_ == pending_.size()) {
    if (closed_) return rt::fail(rt::ErrEOF);
    uint8_t hdr[4];
    if (auto r = rt::read_full(*r_, hdr); !r) return rt::fail(r.error());
    uint32_t len = LittleEndian(hdr);
    // The length is checked before the resize, so no message buffer grows past 0x100000 bytes.
    if (len > MaxHelperMessage) return rt::fail(rt::errorf("tunnel(helper): implausible message length {}", len));
    pending_.resize(len);
    pending_at_ = 0;
    if (len == 0) continue;
    if (auto r = rt::read_full(*r_, pending_); !r) {
      // Emptying the buffer makes the next call read a fresh length instead of handing out a
      // partly filled message.
      pending_.clear();
      return rt::fail(r.error());
    }
  }
  // Example: a 10-byte message read with a 4-byte buffer gives 4, 4 and then 2 bytes over three
  // calls.
  size_t n = std::min(buf.size(), pending_.size() - pending_at_);
  std::memcpy(buf.data(), pending_.data() + pending_at_, n);
  pending_at_ += n;
  return n;
}

rt::Result<size_t> HelperConn::write(rt::CBytes buf) {
  if (closed_) return rt::fail(ErrClosedPipe);
  if (buf.size() > MaxHelperMessage) return rt::fail(rt::errorf("tunnel(helper): message too large ({})", buf.size()));
  std::vector<uint8_t> msg(4 + buf.size());
  auto len = static_cast<uint32_t>(buf.size());
  // Example: a 300-byte write is prefixed with 2C 01 00 00.
  for (int i = 0; i < 4; i++) msg[i] = static_cast<uint8_t>(len >> (8 * i));
  if (!buf.empty()) std::memcpy(msg.data() + 4, buf.data(), buf.size());
  // One uninterrupted message per call, whoever else writes at the same time.
  std::lock_guard lk(wmu_);
  if (auto r = child_->write(rt::CBytes(msg)); !r) return rt::fail(r.error());
  // The count excludes the 4-byte prefix, as a stream's write count should.
  return buf.size();
}

void HelperConn::close() {
  // The exchange lets only the first caller through; later and concurrent calls return at once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lk(timer_mu_);
    // Clearing the deadline and notifying wakes the timer thread, which then waits again with
    // nothing to fire.
    deadline_.reset();
  }
  timer_cv_.notify_all();
  child_->close_write();
  // SIGKILL, then reaping: the helper is gone when this returns.
  child_->close();
  (void)child_->wait(std::chrono::seconds(30));
}

void HelperConn::SetDeadline(std::optional<rt::TimePoint> t) {
  bool now = false;
  {
    std::lock_guard lk(timer_mu_);
    deadline_.reset();
    // A time already past closes the connection at once; a later time is stored; an empty one only
    // clears the deadline. No timer is started once the connection is closed.
    if (t && *t <= rt::Clock::now()) {
      now = true;
    } else if (t && !closed_) {
      deadline_ = t;
      // The thread is started once. Later deadlines only replace deadline_ and notify it.
      if (!timer_.joinable()) timer_ = std::jthread([this](const std::stop_token& st) { RunTimer(st); });
    }
  }
  timer_cv_.notify_all();
  // Closing kills and reaps the helper, which must not happen under the timer's lock.
  if (now) close();
}

void HelperConn::RunTimer(const std::stop_token& stop) {
  std::unique_lock lk(timer_mu_);
  while (!stop.stop_requested()) {
    if (!deadline_) {
      timer_cv_.wait(lk, stop, [&] { return deadline_.has_value(); });
      continue;
    }
    auto at = *deadline_;
    // The wait returns true when deadline_ has been replaced or cleared, and the loop then
    // re-reads it. A false result means either a timeout or a stop request, and the next line
    // tells them apart.
    if (timer_cv_.wait_until(lk, stop, at, [&] { return deadline_ != at; })) continue;
    if (stop.stop_requested()) return;
    deadline_.reset();
    // The lock is released because close takes timer_mu_ itself. The thread ends after firing, and
    // the closed connection starts no new one.
    lk.unlock();
    close();
    return;
  }
}

rt::Error AwaitHelperHello(const rt::Context& ctx, rt::Stream& r, rt::Duration limit) {
  auto until = rt::Clock::now() + limit;
  auto ctx_deadline = ctx.deadline();
  // The earlier deadline wins. Example: a 30 s limit with the context ending in 10 s sets the read
  // deadline 10 s from now.
  if (ctx_deadline && *ctx_deadline < until) until = *ctx_deadline;
  r.set_read_deadline(until);
  // A cancelled context closes the pipes (and so ends the helper) to wake the read.
  auto reg = ctx.on_cancel([&r] { r.close(); });
  // The context's own end is checked first, so a cancellation, or a passed context deadline, is
  // reported as that and not as a read failure.
  auto ended = [&]() -> rt::Error {
    if (ctx.done()) return ctx.err();
    if (ctx_deadline && rt::Clock::now() >= *ctx_deadline) return rt::ErrDeadlineExceeded;
    return {};
  };
  auto failed = [&](const rt::Error& err, auto wrap) -> rt::Error {
    if (auto e = ended()) return e;
    if (rt::is(err, rt::ErrTimeout)) return rt::Error("tunnel(helper): timed out waiting for the helper to connect");
    return wrap(err);
  };
  uint8_t hdr[4];
  if (auto res = rt::read_full(r, hdr); !res)
    return failed(res.error(), [](const rt::Error& e) { return rt::wrap(e, "tunnel(helper): no hello"); });
  uint32_t len = LittleEndian(hdr);
  // The hello is exactly one byte, and that byte must be 0. Any other status is reported with its
  // value.
  if (len != 1) return rt::errorf("tunnel(helper): bad hello length {}", len);
  uint8_t status = 0;
  if (auto res = rt::read_full(r, rt::Bytes(&status, 1)); !res)
    return failed(res.error(), [](const rt::Error& e) { return e; });
  if (status != 0) return rt::errorf("tunnel(helper): status {}", status);
  // Clearing the deadline keeps later reads on the same stream from being bound by the hello's
  // limit.
  r.set_read_deadline(std::nullopt);
  return {};
}

rt::Result<std::unique_ptr<HelperConn>> DialHelper(const rt::Context& ctx, const DialParams& p) {
  auto prog = FindHelper(p.HelperPath);
  if (!prog) return rt::fail(prog.error());
  // The helper connects where the session looked the name up; the name itself only serves
  // SNI.
  std::string host = p.Gateway.IPs.empty() ? p.Gateway.Host : p.Gateway.IPs.front().text();
  std::vector<std::string> argv = {(*prog)->path(), host, std::to_string(p.Gateway.Port)};
  // SNI carries host names only.
  if (!p.ServerName.empty() && !rt::IP::parse(p.ServerName)) argv.push_back(p.ServerName);
  rt::ChildOptions opts;
  opts.stderr_line = p.HelperLog;
  opts.program = *prog;
  auto child = rt::Child::start(argv, std::move(opts));
  if (!child) return rt::fail(rt::wrap(child.error(), "tunnel(helper): start {}", (*prog)->path()));
  // The same buffered reader goes into the HelperConn, so any bytes buffered past the hello are
  // kept.
  auto reader = std::make_unique<rt::BufferedStream>(**child, 4096);
  // On failure the child's destructor kills and reaps the helper.
  if (auto err = AwaitHelperHello(ctx, *reader)) return rt::fail(err);
  return std::make_unique<HelperConn>(std::move(*child), std::move(reader));
}

}  // namespace vone::tunnel
