#include "pkg/userspace/conn.hpp"

#include <algorithm>
#include <cstring>

namespace userspace {

bufferedConn::bufferedConn(rt::StreamPtr conn, size_t size) : conn_(std::move(conn)), buf_(size) {}

bufferedConn::bufferedConn(rt::StreamPtr conn, std::string_view ahead, size_t size)
    : conn_(std::move(conn)), buf_(std::max(size, ahead.size())) {
  std::memcpy(buf_.data(), ahead.data(), ahead.size());
  w_ = ahead.size();
}

rt::Result<> bufferedConn::fill() {
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = conn_->read(rt::Bytes(buf_.data() + w_, buf_.size() - w_));
  if (!n) return rt::fail(n.error());
  w_ += *n;
  return {};
}

rt::Result<uint8_t> bufferedConn::peek() {
  if (r_ == w_) {
    if (auto f = fill(); !f) return rt::fail(f.error());
  }
  return buf_[r_];
}

rt::Result<std::string> bufferedConn::read_line(size_t limit) {
  std::string line;
  for (;;) {
    auto* begin = buf_.data() + r_;
    auto* end = buf_.data() + w_;
    auto* nl = std::find(begin, end, uint8_t('\n'));
    if (nl != end) {
      line.append(reinterpret_cast<const char*>(begin), static_cast<size_t>(nl + 1 - begin));
      r_ += static_cast<size_t>(nl + 1 - begin);
      return line;
    }
    line.append(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    r_ = w_;
    if (line.size() > limit) return rt::fail(rt::errorf("line longer than {} bytes", limit));
    if (auto f = fill(); !f) {
      if (rt::is(f.error(), rt::ErrEOF) && !line.empty()) return rt::fail(rt::ErrUnexpectedEOF);
      return rt::fail(f.error());
    }
  }
}

std::string bufferedConn::take_buffered() {
  std::string out(reinterpret_cast<const char*>(buf_.data() + r_), w_ - r_);
  r_ = w_ = 0;
  return out;
}

rt::Result<size_t> bufferedConn::read(rt::Bytes buf) {
  if (buf.empty()) return size_t{0};
  if (r_ < w_) {
    size_t n = std::min(buf.size(), w_ - r_);
    std::memcpy(buf.data(), buf_.data() + r_, n);
    r_ += n;
    return n;
  }
  return conn_->read(buf);
}

CloseOnCancel::CloseOnCancel(const rt::Context& ctx, rt::Stream& s) : slot_(std::make_shared<Slot>()) {
  slot_->s = &s;
  reg_ = ctx.on_cancel([slot = slot_] {
    std::lock_guard lk(slot->mu);
    if (slot->s) slot->s->close();
  });
}

CloseOnCancel::~CloseOnCancel() {
  reg_.reset();
  std::lock_guard lk(slot_->mu);
  slot_->s = nullptr;
}

}  // namespace userspace
