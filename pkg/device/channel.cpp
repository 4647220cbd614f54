#include "pkg/device/channel.hpp"

#include <algorithm>
#include <cstring>

namespace device {

Channel::Channel(size_t outbound_cap, size_t inbound_cap)
    : outbound_(outbound_cap ? outbound_cap : 1), inbound_(inbound_cap ? inbound_cap : 1) {}

bool Channel::WakesOnCancel(Queue& q, const rt::Context& ctx) {
  std::lock_guard g(q.WakeMu);
  if (!q.WakeCtx) {
    q.WakeCtx = ctx;
    // The callback takes mu_ and runs at once when ctx has ended, so mu_ is not held here.
    q.Wake = ctx.on_cancel([this, &q] {
      { std::lock_guard lk(mu_); }
      q.NotEmpty.notify_all();
    });
    return true;
  }
  return *q.WakeCtx == ctx;
}

rt::Result<size_t> Channel::Take(Queue& q, const rt::Context& ctx, std::vector<Packet>& out, size_t max) {
  std::unique_lock lk(mu_);
  if (q.Q.empty() && !closed_) {
    lk.unlock();
    // Only a second reader with another context pays for a registration per wait.
    rt::CancelRegistration once;
    if (!WakesOnCancel(q, ctx))
      once = ctx.on_cancel([this, &q] {
        { std::lock_guard g(mu_); }
        q.NotEmpty.notify_all();
      });
    lk.lock();
    q.NotEmpty.wait(lk, [&] { return closed_ || !q.Q.empty() || ctx.done(); });
  }
  if (closed_) return rt::fail(rt::ErrEOF);
  if (q.Q.empty()) return rt::fail(ctx.err());
  return TakeLocked(q, lk, out, max, false);
}

size_t Channel::TakeLocked(Queue& q, std::unique_lock<std::mutex>& lk, std::vector<Packet>& out, size_t max, bool arm) {
  if (max == 0) max = 1;
  size_t n = std::min(max, q.Q.size());
  for (size_t i = 0; i < n; i++) {
    out.push_back(std::move(q.Q.front()));
    q.Q.pop_front();
  }
  // Writers wake one reader per write; a reader that leaves packets behind passes it on.
  const bool more = !q.Q.empty();
  if (!more && arm) q.ReadableArmed = true;
  std::function<void()> on_room;
  if (q.RoomWanted && q.Q.size() <= q.Cap / 2) {
    q.RoomWanted = false;
    on_room = q.OnRoom;
  }
  lk.unlock();
  if (on_room) on_room();
  if (n == 0) return 0;
  if (more) q.NotEmpty.notify_one();
  if (n == 1)
    q.NotFull.notify_one();
  else
    q.NotFull.notify_all();
  return n;
}

rt::Result<size_t> Channel::Put(Queue& q, std::span<Packet> pkts, bool wait) {
  size_t done = 0;
  while (done < pkts.size()) {
    std::unique_lock lk(mu_);
    if (wait) q.NotFull.wait(lk, [&] { return closed_ || q.Q.size() < q.Cap; });
    if (closed_) return rt::fail(rt::ErrEOF);
    size_t room = q.Cap > q.Q.size() ? q.Cap - q.Q.size() : 0;
    size_t n = std::min(room, pkts.size() - done);
    for (size_t i = 0; i < n; i++) q.Q.push_back(std::move(pkts[done + i]));
    const bool tell = n && q.ReadableArmed;
    if (tell) q.ReadableArmed = false;
    lk.unlock();
    if (n) q.NotEmpty.notify_one();
    if (tell) {
      std::lock_guard g(q.ReadableMu);
      if (q.OnReadable) q.OnReadable();
    }
    done += n;
    if (!wait) break;
  }
  return done;
}

rt::Result<size_t> Channel::ReadInto(Queue& q, std::span<uint8_t> buf) {
  std::vector<Packet> one;
  auto r = Take(q, rt::Context::background(), one, 1);
  if (!r) return rt::fail(r.error());
  size_t n = std::min(buf.size(), one[0].size());
  if (n) std::memcpy(buf.data(), one[0].data(), n);
  return n;
}

rt::Result<size_t> Channel::PutCopy(Queue& q, std::span<const uint8_t> pkt) {
  Packet copy(pkt.begin(), pkt.end());
  auto r = Put(q, std::span<Packet>(&copy, 1), true);
  if (!r) return rt::fail(r.error());
  return pkt.size();
}

rt::Result<size_t> Channel::Read(std::span<uint8_t> buf) { return ReadInto(outbound_, buf); }
rt::Result<size_t> Channel::Write(std::span<const uint8_t> pkt) { return PutCopy(inbound_, pkt); }
rt::Result<size_t> Channel::ReadPacket(std::span<uint8_t> buf) { return ReadInto(inbound_, buf); }
rt::Result<size_t> Channel::WritePacket(std::span<const uint8_t> pkt) { return PutCopy(outbound_, pkt); }

rt::Result<size_t> Channel::Side::ReadPackets(const rt::Context& ctx, std::vector<Packet>& out, size_t max) {
  return ch_.Take(in_, ctx, out, max);
}
rt::Result<size_t> Channel::Side::TryReadPackets(std::vector<Packet>& out, size_t max) {
  std::unique_lock lk(ch_.mu_);
  if (ch_.closed_) return rt::fail(rt::ErrEOF);
  return ch_.TakeLocked(in_, lk, out, max, true);
}

void Channel::Side::SetOnReadable(std::function<void()> fn) {
  std::lock_guard g(in_.ReadableMu);
  in_.OnReadable = std::move(fn);
}

rt::Result<size_t> Channel::Side::WritePackets(std::span<Packet> pkts) { return ch_.Put(out_, pkts, true); }
rt::Result<size_t> Channel::Side::TryWritePackets(std::span<Packet> pkts) { return ch_.Put(out_, pkts, false); }
size_t Channel::Side::WriteRoom() const {
  std::lock_guard lk(ch_.mu_);
  if (ch_.closed_) return 0;
  return out_.Cap > out_.Q.size() ? out_.Cap - out_.Q.size() : 0;
}

bool Channel::Side::NotifyWhenRoom() {
  std::lock_guard lk(ch_.mu_);
  if (ch_.closed_ || out_.Q.size() <= out_.Cap / 2) return false;
  out_.RoomWanted = true;
  return true;
}

void Channel::Side::SetOnRoom(std::function<void()> fn) {
  std::lock_guard lk(ch_.mu_);
  out_.OnRoom = std::move(fn);
}

bool Channel::Side::HoldsBack() const {
  std::lock_guard lk(ch_.mu_);
  return ch_.holds_back_;
}

void Channel::SetHoldsBack(bool on) {
  std::lock_guard lk(mu_);
  holds_back_ = on;
}

rt::Error Channel::Side::Close() {
  ch_.Close();
  return {};
}

void Channel::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  for (Queue* q : {&outbound_, &inbound_}) {
    q->NotEmpty.notify_all();
    q->NotFull.notify_all();
  }
}

bool Channel::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace device
