#include "pkg/device/link.hpp"

#include <algorithm>
#include <cstring>

namespace device {

namespace {

struct Sent {
  size_t Count = 0;
};

// Room for a few bursts beside the largest frame, so the buffer never has to grow.
constexpr size_t MinStreamBuffer = 256 * 1024;
// A batch is topped up only while a whole TLS record still fits; smaller reads are not
// worth their system call.
constexpr size_t MinTopUp = 16 * 1024 + 64;
// Datagrams taken by one receive call.
constexpr size_t DatagramBatch = 64;

}  // namespace

rt::Error Codec::CutShort(const rt::Error& err, size_t have, size_t header) {
  if (!rt::is(err, rt::ErrEOF) || have == 0 || have == header) return err;
  return rt::ErrUnexpectedEOF;
}

rt::Error PartlySent(const rt::Error& err, size_t sent) {
  return sent == 0 ? err : rt::Error::typed(Sent{sent}, err.message(), err);
}

size_t SentBefore(const rt::Error& err) {
  auto* p = rt::as<Sent>(err);
  return p ? p->Count : 0;
}

// Left uninitialised: an idle tunnel keeps only the pages it has read into.
StreamLink::StreamLink(Codec& codec, rt::Stream& s)
    : codec_(codec),
      s_(s),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(std::max(MinStreamBuffer, 2 * codec.MaxFrame()))),
      cap_(std::max(MinStreamBuffer, 2 * codec.MaxFrame())) {}

bool StreamLink::Buffered() {
  FrameView f;
  auto n = codec_.Decode({buf_.get() + r_, w_ - r_}, f);
  return !n || *n > 0;
}

rt::Error StreamLink::ReadFrames(std::vector<FrameView>& out, size_t max) {
  out.clear();
  if (max == 0) max = 1;
  // The views handed out last time end here; what is left is at most one partial frame.
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (;;) {
    while (out.size() < max && r_ < w_) {
      FrameView f;
      auto n = codec_.Decode({buf_.get() + r_, w_ - r_}, f);
      if (!n) {
        if (!out.empty()) {
          held_ = n.error();
          return {};
        }
        // Bytes that can never be a frame: nothing after them can be trusted either.
        r_ = w_;
        return n.error();
      }
      if (*n == 0) break;
      out.push_back(f);
      r_ += *n;
    }
    if (!out.empty()) {
      if (out.size() == max || held_ || cap_ - w_ < MinTopUp) return {};
      auto n = s_.read_available({buf_.get() + w_, cap_ - w_});
      if (!n) {
        held_ = n.error();
        return {};
      }
      if (*n == 0) return {};
      w_ += *n;
      continue;
    }
    rt::Error err = std::exchange(held_, rt::Error());
    if (!err) {
      auto n = s_.read({buf_.get() + w_, cap_ - w_});
      if (n) {
        w_ += *n;
        continue;
      }
      err = n.error();
    }
    return codec_.Cut(err, {buf_.get() + r_, w_ - r_});
  }
}

rt::Result<> StreamLink::WritePackets(std::span<const Packet> pkts) {
  std::lock_guard lk(wmu_);
  out_.clear();
  for (size_t i = 0; i < pkts.size(); i++)
    if (auto a = codec_.AppendPacket(out_, pkts[i]); !a) {
      // What was framed before the refused packet still goes, as one write.
      if (!out_.empty())
        if (auto w = s_.write(rt::CBytes(out_)); !w) return rt::fail(w.error());
      return rt::fail(PartlySent(a.error(), i));
    }
  if (out_.empty()) return {};
  // When this write fails none of the batch is known to have gone.
  if (auto w = s_.write(rt::CBytes(out_)); !w) return rt::fail(w.error());
  return {};
}

rt::Result<> StreamLink::WriteFrames(std::span<const uint8_t> frames) {
  std::lock_guard lk(wmu_);
  if (auto w = s_.write(frames); !w) return rt::fail(w.error());
  return {};
}

DatagramLink::DatagramLink(Codec& codec, rt::UdpSocket& sock, rt::UdpAddress peer, Counters* counters)
    : codec_(codec), sock_(sock), peer_(std::move(peer)), counters_(counters) {
  in_.assign(DatagramBatch, std::vector<uint8_t>(codec.MaxFrame()));
  in_views_.assign(in_.begin(), in_.end());
  sizes_.resize(DatagramBatch);
}

rt::Error DatagramLink::ReadFrames(std::vector<FrameView>& out, size_t max) {
  out.clear();
  const size_t want = std::clamp<size_t>(max, 1, DatagramBatch);
  for (;;) {
    // Waits for the first datagram, then takes the rest of the burst that is already there.
    auto got = sock_.read_batch(std::span(in_views_).first(want), std::span(sizes_).first(want));
    if (!got) return got.error();
    for (size_t i = 0; i < *got; i++) {
      FrameView f;
      auto n = codec_.Decode({in_[i].data(), sizes_[i]}, f);
      if (!n || *n == 0) {
        if (counters_) counters_->Dropped(1);
        continue;
      }
      out.push_back(f);
    }
    if (!out.empty()) return {};
  }
}

rt::Result<> DatagramLink::WritePackets(std::span<const Packet> pkts) {
  std::lock_guard lk(wmu_);
  if (out_.size() < pkts.size()) out_.resize(pkts.size());
  std::vector<rt::CBytes> views;
  views.reserve(pkts.size());
  rt::Error refused;
  for (size_t i = 0; i < pkts.size(); i++) {
    out_[i].clear();
    if (auto a = codec_.AppendPacket(out_[i], pkts[i]); !a) {
      refused = a.error();
      break;
    }
    views.emplace_back(out_[i]);
  }
  size_t sent = 0;
  while (sent < views.size()) {
    auto n = sock_.write_batch_to(std::span(views).subspan(sent), peer_);
    if (!n) return rt::fail(PartlySent(n.error(), sent));
    if (*n == 0) return rt::fail(PartlySent(rt::Error("datagram: nothing of the batch was sent"), sent));
    sent += *n;
  }
  if (refused) return rt::fail(PartlySent(refused, sent));
  return {};
}

}  // namespace device
