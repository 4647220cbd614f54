/*
 * Tests the frame format: a 4-byte header (type, subtype, payload length as 16-bit big-endian)
 * followed by the payload. Frames are written by WriteFrame or AppendFrame, read back one at a
 * time by ReadFrame, or read in batches in place by a StreamLink over a Codec. MemStream plays the
 * connection: it serves fixed input in chunks, counts blocking reads separately from
 * read_available top-ups and records each write. The tests cover the 65535-byte limit, results
 * that do not depend on chunking, and error wording that tells a clean end (EOF) from a cut-off
 * frame (unexpected EOF).
 */
#include "h3c/svpn/frame/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace frame = h3c::svpn::frame;

namespace {

// Serves fixed input in chunks of at most `chunk` bytes and records every write call.
class MemStream : public rt::Stream {
 public:
  // The default chunk of SIZE_MAX limits a read only by the buffer size and the input left.
  explicit MemStream(std::vector<uint8_t> in = {}, size_t chunk = SIZE_MAX) : in_(std::move(in)), chunk_(chunk) {}
  rt::Result<size_t> read(rt::Bytes buf) override {
    Reads++;
    // EOF comes only once every byte has been served, so input that stops mid-frame gives its
    // bytes first and EOF on the next call.
    if (pos_ == in_.size()) return rt::fail(rt::ErrEOF);
    // Takes the smallest of buffer, remainder and chunk: with a 4-byte buffer, 10 bytes left and
    // chunk 3, the read returns 3.
    size_t n = std::min({buf.size(), in_.size() - pos_, chunk_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Serves what has "arrived": up to Arrived bytes of the input, in the same chunks; then
  // AvailableErr once, if set.
  rt::Result<size_t> read_available(rt::Bytes buf) override {
    // A top-up that finds data goes through read and bumps Reads too; one that finds nothing bumps
    // only TopUps.
    TopUps++;
    if (pos_ >= std::min(Arrived, in_.size())) {
      // The exchange clears the error, so it is returned once and later calls get 0 bytes.
      if (AvailableErr) return rt::fail(*std::exchange(AvailableErr, std::nullopt));
      // Zero bytes means nothing more has arrived yet, not end of stream.
      return size_t{0};
    }
    // Trims the buffer so a top-up never reads past Arrived: with 5 bytes left before Arrived and
    // a 100-byte buffer, at most 5 come back (fewer if the chunk is smaller).
    return read(buf.first(std::min(buf.size(), std::min(Arrived, in_.size()) - pos_)));
  }
  rt::Result<size_t> write(rt::CBytes buf) override {
    // Each call is kept as its own entry, so tests can check that a frame went out in a single
    // write.
    Writes.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  using rt::Stream::write;
  void close() override {}
  void set_read_deadline(std::optional<rt::TimePoint>) override {}
  void set_write_deadline(std::optional<rt::TimePoint>) override {}

  std::vector<std::vector<uint8_t>> Writes;
  int Reads = 0;
  int TopUps = 0;
  size_t Arrived = SIZE_MAX;
  std::optional<rt::Error> AvailableErr;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  size_t chunk_;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Bytes wrap modulo 256; the varying values make shifted or reordered payload bytes show up.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(Frame, WriteIsOneCallWithBigEndianLength) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{258}, size_t{65535}}) {
    SCOPED_TRACE(size);
    MemStream s;
    auto payload = Pattern(size);
    ASSERT_TRUE(frame::WriteFrame(s, 1, 0, payload).has_value());
    ASSERT_EQ(s.Writes.size(), 1u);
    const auto& w = s.Writes[0];
    ASSERT_EQ(w.size(), 4 + size);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 0);
    // For size 258 the length bytes are 1 and 2.
    EXPECT_EQ(w[2], size >> 8);
    EXPECT_EQ(w[3], size & 0xff);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), w.begin() + 4));
  }
}

TEST(Frame, AppendedFramesMatchSingleWrites) {
  std::vector<uint8_t> buf = {0xEE};  // whatever was there stays
  MemStream s;
  for (size_t size : {size_t{0}, size_t{3}, size_t{65535}}) {
    ASSERT_TRUE(frame::AppendFrame(buf, 1, 0, Pattern(size)).has_value());
    ASSERT_TRUE(frame::WriteFrame(s, 1, 0, Pattern(size)).has_value());
  }
  std::vector<uint8_t> want = {0xEE};
  for (auto& w : s.Writes) want.insert(want.end(), w.begin(), w.end());
  EXPECT_EQ(buf, want);

  // 65536 does not fit the 16-bit length; the failed append must leave buf exactly as it was.
  auto r = frame::AppendFrame(buf, 1, 0, Pattern(65536));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "frame: payload too large (65536 bytes)");
  EXPECT_EQ(buf, want);
}

TEST(Frame, OversizedPayloadWritesNothing) {
  MemStream s;
  auto r = frame::WriteFrame(s, 1, 0, Pattern(65536));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "frame: payload too large (65536 bytes)");
  // The size is checked before any write, so nothing reaches the stream.
  EXPECT_TRUE(s.Writes.empty());
}

TEST(Frame, BackToBackFramesSurviveAnyChunking) {
  // Keep-alive, an empty packet, a full-size packet and a control frame, delivered one byte
  // per read and in odd chunk sizes.
  std::vector<std::pair<frame::Header, std::vector<uint8_t>>> want = {
      {{2, 1, 0}, {}},
      {{1, 0, 0}, {}},
      {{1, 9, 65535}, Pattern(65535)},
      {{3, 2, 5}, {'a', 'b', ':', 'c', '\n'}},
  };
  MemStream out;
  for (auto& [h, p] : want) ASSERT_TRUE(frame::WriteFrame(out, h.Type, h.Subtype, p).has_value());
  std::vector<uint8_t> wire;
  for (auto& w : out.Writes) wire.insert(wire.end(), w.begin(), w.end());

  // Chunk 1 splits every header across four reads; chunk 3 splits headers at odd offsets.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MemStream in(wire, chunk);
    for (auto& [h, p] : want) {
      auto f = frame::ReadFrame(in);
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(f->Header.Type, h.Type);
      EXPECT_EQ(f->Header.Subtype, h.Subtype);
      EXPECT_EQ(f->Header.Length, h.Length);
      EXPECT_EQ(f->Payload, p);
    }
    auto end = frame::ReadFrame(in);
    ASSERT_FALSE(end.has_value());
    // Ending cleanly between frames is plain EOF, not unexpected EOF.
    EXPECT_EQ(end.error().message(), "frame: read header: EOF");
    EXPECT_TRUE(rt::is(end.error(), rt::ErrEOF));

    // In place, in batches of at most two: the same frames.
    MemStream batched(wire, chunk);
    frame::Codec codec_r;
    device::StreamLink r(codec_r, batched);
    std::vector<device::FrameView> views;
    size_t next = 0;
    while (next < want.size()) {
      // Asks for at most 2 frames; the views are checked before the next call.
      auto err = r.ReadFrames(views, 2);
      ASSERT_FALSE(err) << err.message();
      ASSERT_GE(views.size(), 1u);
      ASSERT_LE(views.size(), 2u);
      for (auto& v : views) {
        ASSERT_LT(next, want.size());
        auto& [h, p] = want[next++];
        EXPECT_EQ(v.Type, h.Type);
        EXPECT_EQ(v.Subtype, h.Subtype);
        EXPECT_EQ(v.Payload.size(), h.Length);
        EXPECT_TRUE(std::equal(v.Payload.begin(), v.Payload.end(), p.begin(), p.end()));
      }
    }
    auto last = r.ReadFrames(views, 2);
    // A failing call leaves views empty.
    EXPECT_TRUE(views.empty());
    EXPECT_EQ(last.message(), "frame: read header: EOF");
    EXPECT_TRUE(rt::is(last, rt::ErrEOF));
  }
}

TEST(FrameReader, WhatHasArrivedComesOutAsOneBatchWithoutWaiting) {
  // 100 packet frames of 1,400 bytes: the first read brings one chunk, and the rest that has
  // already arrived is taken without waiting, until the batch is full.
  std::vector<uint8_t> wire;
  for (int i = 0; i < 100; i++) {
    auto p = Pattern(1400);
    p[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(frame::AppendFrame(wire, 1, 0, p).has_value());
  }
  // Each frame is 1404 bytes, so a 16 KiB chunk holds 11 whole frames plus part of the next, and
  // 64 frames (89856 bytes) need one blocking read plus several top-ups.
  MemStream in(wire, 16 * 1024);
  frame::Codec codec_r;
    device::StreamLink r(codec_r, in);
  std::vector<device::FrameView> views;
  ASSERT_FALSE(r.ReadFrames(views, 64));
  ASSERT_EQ(views.size(), 64u);
  // Holds only if each read after the first was a top-up that found data.
  EXPECT_EQ(in.Reads, 1 + in.TopUps);
  for (size_t i = 0; i < views.size(); i++) ASSERT_EQ(views[i].Payload[0], i);
  // Bytes past the 64th frame were already read in and are held for the next call.
  EXPECT_TRUE(r.Buffered());

  // Only part of the rest has arrived: what is whole comes now, the rest after a read that
  // waits for it.
  in.Arrived = wire.size() - 2000;
  ASSERT_FALSE(r.ReadFrames(views, 64));
  const size_t second = views.size();
  EXPECT_EQ(views.back().Payload[0], 63 + second);
  EXPECT_LT(63 + second, 99u);
  // Only frames 98 and 99 are left; getting them needs a read that waits.
  ASSERT_FALSE(r.ReadFrames(views, 64));
  EXPECT_EQ(views.back().Payload[0], 99);
  EXPECT_FALSE(r.Buffered());
}

TEST(FrameReader, AFailureAfterSomeFramesComesAfterThem) {
  // Two whole frames and half a header arrive, then the connection breaks.
  std::vector<uint8_t> wire;
  ASSERT_TRUE(frame::AppendFrame(wire, 1, 0, Pattern(10)).has_value());
  ASSERT_TRUE(frame::AppendFrame(wire, 3, 2, Pattern(5)).has_value());
  wire.insert(wire.end(), {1, 0});
  // A 14-byte chunk makes the first read exactly frame one; a top-up brings frame two plus the 2
  // stray header bytes; the next top-up returns the error.
  MemStream in(wire, 14);
  in.AvailableErr = rt::Error("connection reset");
  frame::Codec codec_r;
    device::StreamLink r(codec_r, in);
  std::vector<device::FrameView> views;
  // The error is held back, so the two whole frames come out first without it.
  ASSERT_FALSE(r.ReadFrames(views, 64));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].Type, 3);
  // The half header is still pending, so the error is worded as a header read.
  EXPECT_EQ(r.ReadFrames(views, 64).message(), "frame: read header: connection reset");
  EXPECT_TRUE(views.empty());
}

TEST(Frame, EmptyPayloadNeedsNoSecondRead) {
  // A zero length means the header read is the only one needed.
  MemStream in({2, 1, 0, 0});
  auto f = frame::ReadFrame(in);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->Payload.empty());
  EXPECT_EQ(in.Reads, 1);
}

TEST(Frame, TruncatedInputIsAClearError) {
  struct Case {
    std::string Name;
    std::vector<uint8_t> Wire;
    std::string Want;
    bool Unexpected;  // cause is the unexpected-end error
  };
  // Ending before any header byte is plain EOF; ending inside a header or payload is unexpected
  // EOF; payload errors name the announced length and type.
  std::vector<Case> cases = {
      {"nothing", {}, "frame: read header: EOF", false},
      {"half a header", {1, 0}, "frame: read header: unexpected EOF", true},
      {"header only", {1, 0, 0, 10}, "frame: read payload (10 bytes, type 1): EOF", false},
      {"short payload", {1, 0, 0, 10, 1, 2, 3, 4}, "frame: read payload (10 bytes, type 1): unexpected EOF", true},
      {"announces 65535, sends 100", [] {
         // 0xff 0xff announces 65535 bytes, but only 100 payload bytes follow (104 minus the
         // header).
         std::vector<uint8_t> v = {3, 2, 0xff, 0xff};
         v.resize(104, 'x');
         return v;
       }(),
       "frame: read payload (65535 bytes, type 3): unexpected EOF", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    MemStream in(c.Wire);
    auto f = frame::ReadFrame(in);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.Want);
    // rt::is checks the wrapped cause, not the message text.
    EXPECT_EQ(rt::is(f.error(), rt::ErrUnexpectedEOF), c.Unexpected);
    // The reader that hands frames out in place words it the same.
    MemStream again(c.Wire, 3);
    frame::Codec codec_r;
    device::StreamLink r(codec_r, again);
    std::vector<device::FrameView> views;
    auto err = r.ReadFrames(views, 8);
    EXPECT_EQ(err.message(), c.Want);
    EXPECT_EQ(rt::is(err, rt::ErrUnexpectedEOF), c.Unexpected);
  }
}

}  // namespace
