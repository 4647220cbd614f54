/*
 * Checks the tunnel's frame layer from both directions. WriteFrame and AppendFrame must produce
 * exactly the bytes FrameOf builds, one write per frame, and must refuse a payload over MaxPayload
 * before touching the stream or buffer. ReadFrame reads input that a writer thread sends through a
 * socket pair. It must return frames in order, skip and log HTTP responses that arrive ahead of
 * them, and stop with an error naming the failed step. Codec::Decode reports whole frames and
 * stray responses by bytes consumed, and server error payloads keep their code, message and
 * relogin rule through wrapping.
 */
#include "vone/tunnel/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pkg/rt/buffered.hpp"
#include "tests/support/logs.hpp"
#include "tests/vone/tunnel/wire.hpp"
#include "vone/tunnel/server_error.hpp"

namespace tunnel = vone::tunnel;
using namespace vonetest;

namespace {

// Keeps each write call apart.
class RecordingStream : public rt::Stream {
 public:
  // Reads always fail with EOF; only the writes matter to these checks.
  rt::Result<size_t> read(rt::Bytes) override { return rt::fail(rt::ErrEOF); }
  rt::Result<size_t> write(rt::CBytes buf) override {
    Writes.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  using rt::Stream::write;
  void close() override {}
  void set_read_deadline(std::optional<rt::TimePoint>) override {}
  void set_write_deadline(std::optional<rt::TimePoint>) override {}
  // One entry per write call, in call order, so a frame split over several writes would show as
  // more than one entry.
  std::vector<Wire> Writes;
};

// Byte i is i*7+3 cut to 8 bits, e.g. 3, 10, 17, and at i = 40 the value 283 wraps to 27, so a
// shifted or dropped byte changes the comparison.
Wire Pattern(size_t n) {
  Wire v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(VoneFrame, EachFrameIsOneWriteWithTheHeaderTheGatewayExpects) {
  // Empty, one byte, a packet-sized payload and the exact limit must all go out as a single write
  // equal to FrameOf's bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1500}, tunnel::MaxPayload}) {
    SCOPED_TRACE(size);
    RecordingStream s;
    auto payload = Pattern(size);
    ASSERT_TRUE(tunnel::WriteFrame(s, tunnel::TypeData, payload).has_value());
    ASSERT_EQ(s.Writes.size(), 1u);
    EXPECT_EQ(s.Writes[0], FrameOf(tunnel::TypeData, payload));
  }
  // 65521 bytes is the largest payload: one 65537-byte frame. One more is refused whole.
  RecordingStream s;
  // MaxPayload + 1 is 65522, the size the error message reports.
  auto r = tunnel::WriteFrame(s, tunnel::TypeData, Pattern(tunnel::MaxPayload + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tunnel: payload too large (65522 bytes)");
  EXPECT_TRUE(s.Writes.empty());

  Wire buf = {0xEE};
  // A refused append must leave the buffer's earlier byte as the only content.
  ASSERT_FALSE(tunnel::AppendFrame(buf, tunnel::TypeData, Pattern(tunnel::MaxPayload + 1)).has_value());
  EXPECT_EQ(buf, Wire{0xEE});
  // A keep-alive with no payload appends just its header after the existing byte.
  ASSERT_TRUE(tunnel::AppendFrame(buf, tunnel::TypeKeepAlive, {}).has_value());
  EXPECT_EQ(buf, Concat({{0xEE}, FrameOf(tunnel::TypeKeepAlive)}));
}

// Renders a frame as type:payload, so type 15 with payload pkt gives 15:pkt and cases compare as
// strings.
std::string Show(const tunnel::Frame& f) {
  return std::to_string(f.Header.Type) + ":" + std::string(f.Payload.begin(), f.Payload.end());
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// What the gateway sends, and what the reader makes of it up to its first failure.
TEST(VoneFrame, ReaderTakesGoodFramesSkipsStrayHTTPAndRefusesBadInput) {
  const Wire data = FrameOf(tunnel::TypeData, FromText("pkt"));
  struct Case {
    std::string Name;
    Wire In;
    std::vector<std::string> Frames;
    std::string Err;
    int Skips = 0;
  };
  // Reading stops at the first error. A clean end at a frame boundary gives read header: EOF,
  // while an end inside a header or payload gives unexpected EOF. In the mixed-case Content-Length
  // response, the unparsable second value leaves 3 in force, so abc is consumed. A length field of
  // 65522 is one over MaxPayload and is refused before any payload is read.
  const std::vector<Case> cases = {
      {"frames back to back", Concat({data, FrameOf(4, FromText("x")), FrameOf(15)}), {"15:pkt", "4:x", "15:"},
       "tunnel: read header: EOF"},
      {"answer to CONNECT before the frame", Concat({FromText("HTTP/1.1 200 Connection established\r\n\r\n"), data}),
       {"15:pkt"}, "tunnel: read header: EOF", 1},
      {"body bytes by Content-Length are thrown away",
       Concat({FromText("HTTP/1.0 502 Bad\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello"), data}), {"15:pkt"},
       "tunnel: read header: EOF", 1},
      {"Content-Length in any case; a non-number leaves the last one",
       Concat({FromText("HTTP/1.1 404 No\r\nCONTENT-LENGTH:  3\r\ncontent-length: soon\r\n\r\nabc"), data}), {"15:pkt"},
       "tunnel: read header: EOF", 1},
      {"negative Content-Length skips nothing",
       Concat({FromText("HTTP/1.1 404 No\r\nContent-Length: -4\r\n\r\n"), data}), {"15:pkt"}, "tunnel: read header: EOF",
       1},
      {"two stray responses in a row",
       Concat({FromText("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nZ"), data}), {"15:pkt"},
       "tunnel: read header: EOF", 2},
      {"endless stray header lines", FromText("HTTP/1.1 200 OK\r\n" + Repeat("X-Pad: yy\r\n", 7000)), {},
       "tunnel: HTTP response header too large"},
      {"stray head cut short", FromText("HTTP/1.1 200 OK\r\nServer: x\r\n"), {}, "EOF"},
      {"stray body cut short", FromText("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), {}, "EOF"},
      {"implausible length", Concat({data, RawFrame(15, FromText("abc"), 65522)}), {"15:pkt"},
       "tunnel: implausible frame length 65522 (type 15)"},
      {"length of all ones", RawFrame(8, {}, 0xFFFFFFFF), {}, "tunnel: implausible frame length 4294967295 (type 8)"},
      {"header cut short", Concat({data, Wire(10, 0)}), {"15:pkt"}, "tunnel: read header: unexpected EOF"},
      {"payload cut short", RawFrame(15, FromText("abc"), 10), {}, "tunnel: read payload (10 bytes, type 15): unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [gw, client] = SocketPair();
    ASSERT_TRUE(gw);
    // The input goes out from its own thread because it can exceed the socket buffer (7000 padding
    // lines of 11 bytes are 77000 bytes). close_write then gives the reader its end of input.
    std::jthread writer([&, gw = gw.get()] {
      (void)gw->write(rt::CBytes(c.In));
      gw->close_write();
    });
    rt::BufferedStream br(*client);
    testsupport::LogRecorder logs;
    std::vector<std::string> got;
    rt::Error err;
    // At most 10 reads; every case ends with an error well before that.
    for (int i = 0; i < 10; i++) {
      auto f = tunnel::ReadFrame(br, logs.Sink());
      if (!f) {
        err = f.error();
        break;
      }
      got.push_back(Show(*f));
    }
    // Closing the client end before the join makes a writer still blocked on unread input fail, so
    // the join cannot hang.
    client->close();
    writer.join();
    EXPECT_EQ(got, c.Frames);
    EXPECT_EQ(err.message(), c.Err);
    EXPECT_EQ(logs.Count("tunnel: skipped a stray HTTP response"), c.Skips);
  }
}

TEST(VoneFrame, CodecTakesOnlyWholeFramesAndStrayResponses) {
  // FrameOf with a 4-byte payload is 20 bytes: a 16-byte header plus abcd.
  const Wire f = FrameOf(tunnel::TypeData, FromText("abcd"));
  const Wire http = FromText("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz");
  // Want is the number of bytes Decode consumes. Fifteen bytes is one short of the header, so
  // nothing is decoded. A stray response is consumed whole, head plus its 3-byte body, and
  // reported as a Control frame of TypeStrayHTTP. A length of all ones fails from the header
  // alone.
  struct Case {
    const char* Name;
    Wire In;
    size_t Want;  // 0: needs more bytes
    device::FrameKind Kind = device::FrameKind::Packet;
    uint32_t Type = tunnel::TypeData;
    const char* Err = nullptr;
  } cases[] = {
      {"whole frame", f, 20},
      {"frame and more", Concat({f, Wire(3, 0)}), 20},
      {"payload short", Wire(f.begin(), f.end() - 1), 0},
      {"header short", Wire(f.begin(), f.begin() + 15), 0},
      {"stray response with its body", Concat({http, f}), http.size(), device::FrameKind::Control, tunnel::TypeStrayHTTP},
      {"stray response still arriving", Wire(http.begin(), http.end() - 1), 0},
      {"lying length", RawFrame(15, {}, 0xFFFFFFFF), 0, device::FrameKind::Packet, 15,
       "tunnel: implausible frame length 4294967295 (type 15)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    tunnel::Codec codec;
    device::FrameView v;
    auto n = codec.Decode(c.In, v);
    if (c.Err) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), c.Err);
      continue;
    }
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, c.Want);
    // Zero means the input is incomplete, and the view is not inspected.
    if (*n == 0) continue;
    EXPECT_EQ(v.Kind, c.Kind);
    EXPECT_EQ(v.Type, c.Type);
  }
}

TEST(VoneServerError, CodesCarryTheirMeaningThroughWrapping) {
  struct Case {
    Wire Payload;
    std::string Message;
    bool Relogin;
  };
  // The code is the first four payload bytes read big-endian, so 00 00 01 00 gives 0x100 = 256.
  // Bytes after the first four are ignored, and fewer than four bytes give code 0.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0x27}, "tunnel: server error 0x27 (39): SessionID is invalid; the VPN tunnel is closed", true},
      {{0, 0, 0, 0x28, 9, 9},
       "tunnel: server error 0x28 (40): server could not allocate an IP from the pool; the VPN tunnel is closed", false},
      {{0, 0, 0, 0x2a},
       "tunnel: server error 0x2a (42): the server kicked this client off the VPN (e.g. a concurrent login); the VPN "
       "tunnel is closed",
       true},
      {{0, 0, 0, 0x32}, "tunnel: server error 0x32 (50): client connection timed out on the server; the VPN tunnel is closed",
       true},
      {{0, 0, 0, 0x34}, "tunnel: server error 0x34 (52): reconnect virtual IP is invalid; the tunnel will drop and reconnect",
       true},
      {{0, 0, 0, 0x38}, "tunnel: server error 0x38 (56): cluster failover; the VPN tunnel is closed", false},
      {{0, 0, 0, 0x39}, "tunnel: server error 0x39 (57): login account is restricted; sign in with the bound account", true},
      {{}, "tunnel: server error 0x00 (0): unknown server error", false},
      {{0, 0, 0x27}, "tunnel: server error 0x00 (0): unknown server error", false},
      {{0, 0, 1, 0}, "tunnel: server error 0x100 (256): unknown server error", false},
  };
  for (const auto& c : cases) {
    // Wrapping puts session: in front but keeps the ServerError reachable through rt::as, so a
    // caller can still ask RequiresRelogin.
    auto err = rt::wrap(tunnel::ServerErrorFromPayload(c.Payload), "session");
    const auto* se = rt::as<tunnel::ServerError>(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(err.message(), "session: " + c.Message);
    EXPECT_EQ(se->RequiresRelogin(), c.Relogin) << c.Message;
  }
}

}  // namespace
