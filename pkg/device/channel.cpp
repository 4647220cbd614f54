/*
 * Implements Channel's two bounded packet queues, one per direction, all guarded by the single
 * mutex mu_. Writers append packets and wake at most one sleeping reader through a futex word, and
 * they block on NotFull while the queue is full. Readers move packets out, pass the wake-up on
 * when packets remain, and release waiting writers. Each Side holds the same two queues with the
 * roles swapped. The readable and room hooks let event-loop code avoid blocking, and Close sets
 * one flag that every path checks.
 */
#include "pkg/device/channel.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace device {

// A capacity of zero becomes one, so each queue can hold a packet and a blocked writer can always
// progress.
Channel::Channel(size_t outbound_cap, size_t inbound_cap)
    : outbound_(outbound_cap ? outbound_cap : 1), inbound_(inbound_cap ? inbound_cap : 1) {}

void Channel::Sleep(Queue& q, std::unique_lock<std::mutex>& lk) {
  // The word is read before mu_ is dropped: any MarkArrival after the unlock changes it, so the
  // futex wait returns at once instead of missing that wake-up.
  const uint32_t seen = q.Arrivals.load(std::memory_order_relaxed);
  // Counted under mu_ so that MarkArrival knows whether a word change and a system call are needed
  // at all.
  q.Sleepers++;
  lk.unlock();
  // Returns at once when the word has moved on since; a spurious return is re-checked.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&q.Arrivals), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  lk.lock();
  q.Sleepers--;
}

bool Channel::MarkArrival(Queue& q) {
  // With no sleepers, no word change or wake is needed, which spares a futex system call per write
  // on a busy queue.
  if (q.Sleepers == 0) return false;
  q.Arrivals.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Channel::WakeReaders(Queue& q, bool all) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&q.Arrivals), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

bool Channel::WakesOnCancel(Queue& q, const rt::Context& ctx) {
  std::lock_guard g(q.WakeMu);
  // Only the first context is registered; later callers just learn whether theirs is that same
  // context.
  if (!q.WakeCtx) {
    q.WakeCtx = ctx;
    // The callback takes mu_ and runs at once when ctx has ended, so mu_ is not held here.
    q.Wake = ctx.on_cancel([this, &q] {
      bool sleeping;
      {
        std::lock_guard lk(mu_);
        sleeping = MarkArrival(q);
      }
      if (sleeping) WakeReaders(q, true);
    });
    return true;
  }
  return *q.WakeCtx == ctx;
}

rt::Result<size_t> Channel::Take(Queue& q, const rt::Context& ctx, std::vector<Packet>& out, size_t max) {
  std::unique_lock lk(mu_);
  if (q.Q.empty() && !closed_) {
    // mu_ is dropped for the registration, so the loop below checks emptiness again, since packets
    // may have arrived meanwhile.
    lk.unlock();
    // Only a second reader with another context pays for a registration per wait.
    rt::CancelRegistration once;
    if (!WakesOnCancel(q, ctx))
      once = ctx.on_cancel([this, &q] {
        bool sleeping;
        {
          std::lock_guard g(mu_);
          sleeping = MarkArrival(q);
        }
        if (sleeping) WakeReaders(q, true);
      });
    lk.lock();
    while (!closed_ && q.Q.empty() && !ctx.done()) Sleep(q, lk);
  }
  // A closed channel reports end-of-file even with packets still queued; the context's error is
  // returned only when nothing arrived.
  if (closed_) return rt::fail(rt::ErrEOF);
  if (q.Q.empty()) return rt::fail(ctx.err());
  return TakeLocked(q, lk, out, max, false);
}

size_t Channel::TakeLocked(Queue& q, std::unique_lock<std::mutex>& lk, std::vector<Packet>& out, size_t max, bool arm) {
  // A max of 0 is read as 1, so a call takes at least one packet whenever any is queued.
  if (max == 0) max = 1;
  size_t n = std::min(max, q.Q.size());
  for (size_t i = 0; i < n; i++) {
    out.push_back(std::move(q.Q.front()));
    q.Q.pop_front();
  }
  // Writers wake one reader per write; a reader that leaves packets behind passes it on.
  const bool more = !q.Q.empty();
  // For example, with two packets queued and a reader taking max 1, one is left behind, and this
  // reader wakes the next sleeper because the writer woke only one.
  const bool pass_on = more && MarkArrival(q);
  // Arms only when this call emptied the queue; the next Put that adds packets disarms it and runs
  // OnReadable once.
  if (!more && arm) q.ReadableArmed = true;
  std::function<void()> on_room;
  // The room hook fires on the first take that leaves half capacity or less; for example, with Cap
  // 256 it fires at 128 queued.
  if (q.RoomWanted && q.Q.size() <= q.Cap / 2) {
    q.RoomWanted = false;
    on_room = q.OnRoom;
  }
  lk.unlock();
  // Hooks and wakes run after the unlock, so they may take mu_ or call back into the channel.
  if (on_room) on_room();
  if (n == 0) return 0;
  if (pass_on) WakeReaders(q, false);
  // One freed place can satisfy only one writer, while several freed places may satisfy several.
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
    // A waiting writer sleeps only while the queue is completely full; it then fills whatever room
    // there is and loops for the rest.
    if (wait) q.NotFull.wait(lk, [&] { return closed_ || q.Q.size() < q.Cap; });
    if (closed_) return rt::fail(rt::ErrEOF);
    size_t room = q.Cap > q.Q.size() ? q.Cap - q.Q.size() : 0;
    size_t n = std::min(room, pkts.size() - done);
    for (size_t i = 0; i < n; i++) q.Q.push_back(std::move(pkts[done + i]));
    // The arming is cleared under mu_, so exactly one Put runs the hook; the hook call itself
    // holds only ReadableMu, which SetOnReadable also takes.
    const bool tell = n && q.ReadableArmed;
    if (tell) q.ReadableArmed = false;
    const bool wake = n && MarkArrival(q);
    lk.unlock();
    if (wake) WakeReaders(q, false);
    if (tell) {
      std::lock_guard g(q.ReadableMu);
      if (q.OnReadable) q.OnReadable();
    }
    done += n;
    // TryWritePackets makes a single pass and returns how many packets fitted, which may be 0.
    if (!wait) break;
  }
  return done;
}

rt::Result<size_t> Channel::ReadInto(Queue& q, std::span<uint8_t> buf) {
  std::vector<Packet> one;
  // With the background context, this one-packet read waits for a packet or for Close, never for a
  // cancellation.
  auto r = Take(q, rt::Context::background(), one, 1);
  if (!r) return rt::fail(r.error());
  // A packet longer than buf is cut to fit, and the rest of it is lost.
  size_t n = std::min(buf.size(), one[0].size());
  if (n) std::memcpy(buf.data(), one[0].data(), n);
  return n;
}

rt::Result<size_t> Channel::PutCopy(Queue& q, std::span<const uint8_t> pkt) {
  Packet copy(pkt.begin(), pkt.end());
  auto r = Put(q, std::span<Packet>(&copy, 1), true);
  if (!r) return rt::fail(r.error());
  // Returns the caller's packet size in bytes, not a count of packets.
  return pkt.size();
}

rt::Result<size_t> Channel::PutViews(Queue& q, std::span<const PacketView> pkts) {
  std::vector<Packet> own;
  own.reserve(pkts.size());
  {
    std::lock_guard lk(mu_);
    // Reused buffers come from the end of Spare; their capacity survives clear(), so the assign
    // below usually allocates nothing.
    const size_t reuse = std::min(q.Spare.size(), pkts.size());
    for (size_t i = q.Spare.size() - reuse; i < q.Spare.size(); i++) own.push_back(std::move(q.Spare[i]));
    q.Spare.resize(q.Spare.size() - reuse);
  }
  // When Spare held fewer buffers than pkts, the shortfall is filled with new empty vectors.
  own.resize(pkts.size());
  for (size_t i = 0; i < pkts.size(); i++) own[i].assign(pkts[i].begin(), pkts[i].end());
  return Put(q, own, true);
}

void Channel::Side::Recycle(std::vector<Packet>& spent) {
  {
    std::lock_guard lk(ch_.mu_);
    for (auto& p : spent) {
      // Spare is capped at half the capacity of the queue this side reads; buffers past that, and
      // those with no capacity, stay in spent and are freed by clear().
      if (in_.Spare.size() >= in_.Cap / 2) break;
      if (p.capacity() == 0) continue;
      p.clear();
      in_.Spare.push_back(std::move(p));
    }
  }
  spent.clear();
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
rt::Result<size_t> Channel::Side::WritePacketViews(std::span<const PacketView> pkts) { return ch_.PutViews(out_, pkts); }
rt::Result<size_t> Channel::Side::TryWritePackets(std::span<Packet> pkts) { return ch_.Put(out_, pkts, false); }
size_t Channel::Side::WriteRoom() const {
  std::lock_guard lk(ch_.mu_);
  if (ch_.closed_) return 0;
  return out_.Cap > out_.Q.size() ? out_.Cap - out_.Q.size() : 0;
}

bool Channel::Side::NotifyWhenRoom() {
  std::lock_guard lk(ch_.mu_);
  // Nothing is asked when the queue is already at or below half, since the caller can write now
  // and the hook would wait for a take that may never come.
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
  // Closing either side closes both directions.
  ch_.Close();
  return {};
}

void Channel::Close() {
  bool sleeping[2];
  {
    std::lock_guard lk(mu_);
    // Second and later calls return here, so the wake-ups happen only once.
    if (closed_) return;
    closed_ = true;
    sleeping[0] = MarkArrival(outbound_);
    sleeping[1] = MarkArrival(inbound_);
  }
  int i = 0;
  for (Queue* q : {&outbound_, &inbound_}) {
    if (sleeping[i++]) WakeReaders(*q, true);
    // Writers waiting on NotFull are woken in any case; their wait predicate sees closed_, and Put
    // returns ErrEOF.
    q->NotFull.notify_all();
  }
}

bool Channel::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace device
