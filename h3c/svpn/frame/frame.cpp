#include "h3c/svpn/frame/frame.hpp"

#include <cstring>

namespace h3c::svpn::frame {

rt::Result<Frame> ReadFrame(rt::Stream& r) {
  uint8_t hdr[HeaderSize];
  if (auto e = rt::read_full(r, hdr); !e) return rt::fail(rt::wrap(e.error(), "frame: read header"));
  Frame f;
  f.Header.Type = hdr[0];
  f.Header.Subtype = hdr[1];
  f.Header.Length = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  if (f.Header.Length != 0) {
    f.Payload.resize(f.Header.Length);
    if (auto e = rt::read_full(r, f.Payload); !e)
      return rt::fail(rt::wrap(e.error(), "frame: read payload ({} bytes, type {})", f.Header.Length, f.Header.Type));
  }
  return f;
}

namespace {

// Room for a few bursts: the largest frame fits whole with space to spare for the next
// reads, so the buffer never has to grow.
constexpr size_t ReaderCapacity = 256 * 1024;
// A batch is topped up only while a whole TLS record still fits; smaller reads are not
// worth their system call.
constexpr size_t MinTopUp = 16 * 1024 + 64;

Header HeaderAt(const uint8_t* p) { return {p[0], p[1], static_cast<uint16_t>(p[2] << 8 | p[3])}; }

}  // namespace

// Left uninitialised: an idle tunnel keeps only the pages it has read into.
Reader::Reader(rt::Stream& s) : s_(s), buf_(std::make_unique_for_overwrite<uint8_t[]>(ReaderCapacity)) {}

bool Reader::Buffered() const { return HoldsFrame({buf_.get() + r_, w_ - r_}); }

rt::Error Reader::ReadFrames(std::vector<FrameView>& out, size_t max) {
  out.clear();
  if (max == 0) max = 1;
  // The views handed out last time end here; what is left is at most one partial frame.
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (;;) {
    while (out.size() < max && Buffered()) {
      Header h = HeaderAt(buf_.get() + r_);
      out.push_back({h, {buf_.get() + r_ + HeaderSize, h.Length}});
      r_ += HeaderSize + h.Length;
    }
    if (!out.empty()) {
      if (out.size() == max || held_ || ReaderCapacity - w_ < MinTopUp) return {};
      auto n = s_.read_available({buf_.get() + w_, ReaderCapacity - w_});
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
      auto n = s_.read({buf_.get() + w_, ReaderCapacity - w_});
      if (n) {
        w_ += *n;
        continue;
      }
      err = n.error();
    }
    // As ReadFrame words it: the end of the stream inside a frame is unexpected.
    const size_t have = w_ - r_;
    if (have < HeaderSize) {
      if (have > 0 && rt::is(err, rt::ErrEOF)) err = rt::ErrUnexpectedEOF;
      return rt::wrap(err, "frame: read header");
    }
    Header h = HeaderAt(buf_.get() + r_);
    if (have > HeaderSize && rt::is(err, rt::ErrEOF)) err = rt::ErrUnexpectedEOF;
    return rt::wrap(err, "frame: read payload ({} bytes, type {})", h.Length, h.Type);
  }
}

rt::Error ReadWriter::ReadFrames(std::vector<FrameView>& out, size_t max) {
  out.clear();
  taken_.clear();
  if (max == 0) max = 1;
  while (taken_.size() < max && (taken_.empty() || FrameBuffered())) {
    if (held_) break;
    auto f = ReadFrame();
    if (!f) {
      held_ = f.error();
      break;
    }
    taken_.push_back(std::move(*f));
  }
  if (taken_.empty()) return std::exchange(held_, rt::Error());
  // Moving a frame keeps its payload where it is, so views taken now stay valid.
  for (auto& f : taken_) out.push_back({f.Header, f.Payload});
  return {};
}

bool HoldsFrame(std::span<const uint8_t> bytes) {
  return bytes.size() >= HeaderSize && bytes.size() - HeaderSize >= static_cast<size_t>(bytes[2] << 8 | bytes[3]);
}

rt::Result<> AppendFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  if (payload.size() > MaxPayload) return rt::fail(rt::errorf("frame: payload too large ({} bytes)", payload.size()));
  size_t at = out.size();
  out.resize(at + HeaderSize + payload.size());
  uint8_t* p = out.data() + at;
  p[0] = type;
  p[1] = subtype;
  p[2] = static_cast<uint8_t>(payload.size() >> 8);
  p[3] = static_cast<uint8_t>(payload.size());
  if (!payload.empty()) std::memcpy(p + HeaderSize, payload.data(), payload.size());
  return {};
}

rt::Result<> WriteFrame(rt::Stream& w, uint8_t type, uint8_t subtype, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buf;
  if (auto a = AppendFrame(buf, type, subtype, payload); !a) return a;
  if (auto n = w.write(rt::CBytes(buf)); !n) return rt::fail(n.error());
  return {};
}

rt::Error PartlySentError(const rt::Error& err, size_t sent) {
  return sent == 0 ? err : rt::Error::typed(PartlySent{sent}, err.message(), err);
}

size_t SentBefore(const rt::Error& err) {
  auto* p = rt::as<PartlySent>(err);
  return p ? p->Sent : 0;
}

rt::Result<> ReadWriter::WritePackets(std::span<const std::vector<uint8_t>> pkts) {
  for (size_t i = 0; i < pkts.size(); i++)
    if (auto w = WriteFrame(TypePacket, SubtypePacket, pkts[i]); !w) return rt::fail(PartlySentError(w.error(), i));
  return {};
}

}  // namespace h3c::svpn::frame
