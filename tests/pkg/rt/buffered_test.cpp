#include <gtest/gtest.h>

#include <deque>

#include "pkg/rt/buffered.hpp"

namespace {

// Hands out the given pieces one read at a time (a short read never spans two pieces), so a
// test decides exactly where the transport splits the bytes.
class Pieces : public rt::Stream {
 public:
  explicit Pieces(std::initializer_list<std::string> p) : pieces_(p) {}
  rt::Result<size_t> read(rt::Bytes buf) override {
    Reads++;
    LargestRead = std::max(LargestRead, buf.size());
    if (pieces_.empty()) return rt::fail(rt::ErrEOF);
    auto& front = pieces_.front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    return n;
  }
  rt::Result<size_t> write(rt::CBytes buf) override {
    Written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  using rt::Stream::write;
  void close() override { Closed = true; }
  void set_read_deadline(std::optional<rt::TimePoint>) override {}
  void set_write_deadline(std::optional<rt::TimePoint>) override {}

  std::string Written;
  bool Closed = false;
  int Reads = 0;
  size_t LargestRead = 0;

 private:
  std::deque<std::string> pieces_;
};

std::string ReadSome(rt::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto got = s.read(rt::Bytes(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!got) return "<" + got.error().message() + ">";
  out.resize(*got);
  return out;
}

}  // namespace

TEST(BufferedStream, LinesThenTheBytesThatArrivedWithThem) {
  // The head ends inside a piece: the frame bytes after it must reach the next reader.
  Pieces src{"HTTP/1.1 200 OK\r\nX-A", ": 1\r\n\r\nFRAME", "-REST"};
  rt::BufferedStream bs(src, 64);
  EXPECT_EQ(bs.peek().value(), 'H');
  EXPECT_EQ(bs.read_line(100).value(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(bs.read_line(100).value(), "X-A: 1\r\n");
  EXPECT_EQ(bs.read_line(100).value(), "\r\n");
  EXPECT_EQ(std::string(bs.buffered().begin(), bs.buffered().end()), "FRAME");
  EXPECT_EQ(ReadSome(bs, 3), "FRA");
  EXPECT_EQ(ReadSome(bs, 100), "ME");
  EXPECT_EQ(ReadSome(bs, 100), "-REST");
  EXPECT_EQ(ReadSome(bs, 100), "<EOF>");
  EXPECT_FALSE(src.Closed);

  // Writes and close go straight through.
  ASSERT_TRUE(bs.write(std::string_view("ping")));
  bs.close();
  EXPECT_EQ(src.Written, "ping");
  EXPECT_TRUE(src.Closed);
}

TEST(BufferedStream, LineLimitsAndEndsOfStream) {
  struct Case {
    const char* Name;
    std::initializer_list<std::string> Chunks;
    size_t Max;
    std::string Want;  // the line, or <error text>
    bool TooLong = false;
  } cases[] = {
      {"exactly max bytes", {"abc\n"}, 4, "abc\n"},
      {"one byte over, newline in the same piece", {"abcd\n"}, 4, "<line longer than 4 bytes>", true},
      {"over the limit across pieces", {"ab", "cd", "e\n"}, 4, "<line longer than 4 bytes>", true},
      {"line across many pieces", {"a", "b", "c", "\n"}, 10, "abc\n"},
      {"end before any byte", {}, 10, "<EOF>"},
      {"end inside a line", {"abc"}, 10, "<unexpected EOF>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Pieces src(c.Chunks);
    rt::BufferedStream bs(src, 16);
    auto line = bs.read_line(c.Max);
    if (line) {
      EXPECT_EQ(*line, c.Want);
    } else {
      EXPECT_EQ("<" + line.error().message() + ">", c.Want);
      EXPECT_EQ(rt::is(line.error(), rt::ErrLineTooLong), c.TooLong);
    }
  }
}

TEST(BufferedStream, BulkReadsBypassTheBufferAndOwnedStreamsAreKept) {
  auto owned = std::make_unique<Pieces>(std::initializer_list<std::string>{"x\n", std::string(1000, 'p')});
  Pieces& src = *owned;
  rt::BufferedStream bs(std::move(owned), 32);
  EXPECT_EQ(bs.read_line(10).value(), "x\n");
  // Nothing is buffered and the caller's buffer is larger than ours: one read, straight in.
  EXPECT_EQ(ReadSome(bs, 1000), std::string(1000, 'p'));
  EXPECT_EQ(src.LargestRead, 1000u);
  EXPECT_EQ(src.Reads, 2);
}
