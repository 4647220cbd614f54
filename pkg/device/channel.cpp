#include "pkg/device/channel.hpp"

#include <algorithm>
#include <cstring>

namespace device {

Channel::Channel(size_t outbound_cap, size_t inbound_cap) : outbound_(outbound_cap ? outbound_cap : 1), inbound_(inbound_cap ? inbound_cap : 1) {}

rt::Result<Packet> Channel::take(Queue& q) {
  std::unique_lock lk(mu_);
  q.not_empty.wait(lk, [&] { return closed_ || !q.q.empty(); });
  if (closed_) return rt::fail(rt::ErrEOF);
  Packet p = std::move(q.q.front());
  q.q.pop_front();
  lk.unlock();
  q.not_full.notify_one();
  return p;
}

rt::Result<> Channel::put(Queue& q, Packet p) {
  std::unique_lock lk(mu_);
  q.not_full.wait(lk, [&] { return closed_ || q.q.size() < q.cap; });
  if (closed_) return rt::fail(rt::ErrEOF);
  q.q.push_back(std::move(p));
  lk.unlock();
  q.not_empty.notify_one();
  return {};
}

rt::Result<size_t> Channel::read_into(Queue& q, std::span<uint8_t> buf) {
  auto p = take(q);
  if (!p) return rt::fail(p.error());
  size_t n = std::min(buf.size(), p->size());
  if (n) std::memcpy(buf.data(), p->data(), n);
  return n;
}

rt::Result<size_t> Channel::Read(std::span<uint8_t> buf) { return read_into(outbound_, buf); }
rt::Result<size_t> Channel::ReadPacket(std::span<uint8_t> buf) { return read_into(inbound_, buf); }

rt::Result<bool> Channel::deliver(std::span<const uint8_t> p) {
  std::lock_guard dl(deliver_mu_);
  if (!handler_) return false;
  if (Closed()) return rt::fail(rt::ErrEOF);
  handler_(p);
  return true;
}

void Channel::SetInboundHandler(InboundHandler fn) {
  std::lock_guard dl(deliver_mu_);
  if (fn) {
    std::deque<Packet> queued;
    {
      std::lock_guard lk(mu_);
      queued.swap(inbound_.q);
    }
    inbound_.not_full.notify_all();
    for (auto& p : queued) fn(p);
  }
  handler_ = std::move(fn);
}

rt::Result<bool> Channel::deliverOut(Packet& p) {
  std::lock_guard dl(out_deliver_mu_);
  if (!out_handler_) return false;
  if (Closed()) return rt::fail(rt::ErrEOF);
  out_handler_(std::move(p));
  return true;
}

void Channel::SetOutboundHandler(OutboundHandler fn) {
  std::lock_guard dl(out_deliver_mu_);
  if (fn) {
    std::deque<Packet> queued;
    {
      std::lock_guard lk(mu_);
      queued.swap(outbound_.q);
    }
    outbound_.not_full.notify_all();
    for (auto& p : queued) fn(std::move(p));
  }
  out_handler_ = std::move(fn);
}

rt::Result<size_t> Channel::Write(std::span<const uint8_t> pkt) {
  auto d = deliver(pkt);
  if (!d) return rt::fail(d.error());
  if (*d) return pkt.size();
  auto r = put(inbound_, Packet(pkt.begin(), pkt.end()));
  if (!r) return rt::fail(r.error());
  return pkt.size();
}

rt::Result<size_t> Channel::WritePacket(std::span<const uint8_t> pkt) {
  Packet copy(pkt.begin(), pkt.end());
  auto d = deliverOut(copy);
  if (!d) return rt::fail(d.error());
  if (*d) return pkt.size();
  auto r = put(outbound_, std::move(copy));
  if (!r) return rt::fail(r.error());
  return pkt.size();
}

rt::Result<Packet> Channel::ReadOwned() { return take(outbound_); }
rt::Result<> Channel::WriteOwned(Packet pkt) {
  auto d = deliver(pkt);
  if (!d) return rt::fail(d.error());
  if (*d) return {};
  return put(inbound_, std::move(pkt));
}
rt::Result<Packet> Channel::ReadPacketOwned() { return take(inbound_); }
rt::Result<> Channel::WritePacketOwned(Packet pkt) {
  auto d = deliverOut(pkt);
  if (!d) return rt::fail(d.error());
  if (*d) return {};
  return put(outbound_, std::move(pkt));
}

rt::Result<bool> Channel::TryWritePacketOwned(Packet& pkt) {
  auto d = deliverOut(pkt);
  if (!d) return rt::fail(d.error());
  if (*d) return true;
  {
    std::lock_guard lk(mu_);
    if (closed_) return rt::fail(rt::ErrEOF);
    if (outbound_.q.size() >= outbound_.cap) return false;
    outbound_.q.push_back(std::move(pkt));
  }
  outbound_.not_empty.notify_one();
  return true;
}

void Channel::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  for (Queue* q : {&outbound_, &inbound_}) {
    q->not_empty.notify_all();
    q->not_full.notify_all();
  }
}

bool Channel::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace device
