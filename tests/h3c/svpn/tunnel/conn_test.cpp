/*
 * Exercises the tunnel connection from `Dial` through `Handshake` to frame I/O. The far end is a
 * scripted loopback peer: TLS with a self-signed certificate, or raw TCP. Each peer handler reads
 * the handshake request up to the blank line, then sends a reply, frames or garbage, or holds the
 * connection open, and the test checks the parsed parameters, received frames and exact error
 * texts. Further tests cover certificate checks, deadlines, cancellation, keep-alive, concurrent
 * writers and packet batching. `WritePackets` batching is tested on a `Conn` built directly over
 * `WriteLog`, which records each write whole.
 */
#include "tests/support/logs.hpp"
#include "h3c/svpn/tunnel/conn.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/h3c/svpn/tls_peer.hpp"

using namespace h3c::svpn;
using namespace h3c::svpn::tunnel;
using namespace std::chrono_literals;

namespace {

// The shortest reply the tests accept: address, mask as prefix length 24, gateway and keep-alive
// in seconds, ending with the blank line.
const std::string OkReply =
    "HTTP/1.1 200 OK\r\n"
    "IPADDRESS: 10.8.0.6\r\n"
    "SUBNETMASK: 24\r\n"
    "GATEWAY: 10.8.0.1\r\n"
    "KEEPALIVETIME: 30\r\n"
    "\r\n";

// Four header bytes (type, subtype, then a 16-bit big-endian length), followed by the payload; for
// example "abc" gives 01 00 00 03 then "abc".
std::string FrameBytes(uint8_t type, uint8_t sub, std::string_view payload) {
  std::string f;
  f += static_cast<char>(type);
  f += static_cast<char>(sub);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xff);
  f += payload;
  return f;
}

using Logs = testsupport::LogRecorder;

gateway::Address At(const std::string& host_port) { return *gateway::Parse(host_port, gateway::PortRule::Required); }

// `RootCAs` holds the peer's own certificate, so verification passes by default; the cookie, MAC
// and version feed the handshake request.
Config BaseConfig(const testpeer::Peer& peer) {
  Config c;
  c.Gateway = At(peer.Address());
  c.SvpnGInfo = "c00k1e";
  c.MAC = "00-11-22-33-44-55";
  c.Version = 1;
  c.RootCAs = testpeer::Cert().cert_pem;
  c.Timeout = 3s;
  return c;
}

// Reads one frame from the raw server side.
std::optional<std::pair<std::string, std::string>> ServerFrame(rt::Stream& s) {
  auto f = frame::ReadFrame(s);
  if (!f) return std::nullopt;
  std::string hdr = {static_cast<char>(f->Header.Type), static_cast<char>(f->Header.Subtype)};
  return std::pair{hdr, std::string(f->Payload.begin(), f->Payload.end())};
}

void ResetConnection(int fd) {
  // A linger timeout of zero makes the close abortive, so the client sees a reset instead of an
  // orderly end.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // `dup2` puts a fresh unconnected socket in place of `fd`, which closes the connected one. The
  // stream that owns `fd` still holds a descriptor it can close later.
  int dummy = ::socket(AF_INET, SOCK_STREAM, 0);
  ::dup2(dummy, fd);
  ::close(dummy);
}

TEST(Conn, HandshakeThenFramesBothWays) {
  std::string got_request;
  std::vector<std::pair<std::string, std::string>> got_frames;
  testpeer::Peer peer([&](rt::TlsStream& s) {
    // Captures the request exactly as sent, for comparison with `BuildHandshakeRequest` after the
    // peer stops.
    got_request = testpeer::ReadUntil(s, "\r\n\r\n");
    // Frames right behind the reply, in the same record: the buffered reader must keep them.
    testpeer::WriteAll(s, OkReply + FrameBytes(1, 0, "abc") + FrameBytes(3, 2, "DNS: 10.1.1.1\n"));
    // Expects exactly two frames back: the packet written below and the ping.
    for (int i = 0; i < 2; i++) {
      auto f = ServerFrame(s);
      if (!f) return;
      got_frames.push_back(*f);
    }
  });
  Logs logs;
  auto cfg = BaseConfig(peer);
  cfg.Logf = logs.Sink();
  auto c = Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto p = (*c)->Handshake(rt::Context::background());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(AddrText(p->IP), "10.8.0.6");
  EXPECT_EQ(p->PrefixLen, 24);
  EXPECT_EQ(AddrText(p->Gateway), "10.8.0.1");
  EXPECT_EQ(p->KeepAlive, 30s);

  auto f1 = (*c)->ReadFrame();
  ASSERT_TRUE(f1.has_value()) << f1.error().message();
  EXPECT_EQ(f1->Header.Type, 1);
  EXPECT_EQ(std::string(f1->Payload.begin(), f1->Payload.end()), "abc");
  auto f2 = (*c)->ReadFrame();
  ASSERT_TRUE(f2.has_value());
  EXPECT_EQ(f2->Header.Type, 3);
  EXPECT_EQ(f2->Header.Subtype, 2);

  std::string pkt = "packet";
  ASSERT_TRUE((*c)->WriteFrame(1, 0, rt::CBytes(reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size())));
  ASSERT_TRUE((*c)->Ping());
  (*c)->Close();
  EXPECT_TRUE(peer.WaitIdle());
  peer.Stop();

  std::string req = BuildHandshakeRequest(1, peer.Address(), "c00k1e", "00-11-22-33-44-55");
  EXPECT_EQ(got_request, req);
  ASSERT_EQ(got_frames.size(), 2u);
  EXPECT_EQ(got_frames[0], (std::pair<std::string, std::string>{std::string("\x01\x00", 2), "packet"}));
  // A ping is type 2, subtype 1, with an empty payload.
  EXPECT_EQ(got_frames[1], (std::pair<std::string, std::string>{std::string("\x02\x01", 2), ""}));
  EXPECT_TRUE(logs.Has(fmt::format("tunnel: sent NET_EXTEND ({} bytes)", req.size())));
  EXPECT_TRUE(logs.Has("tunnel: params ip=10.8.0.6/24 gw=10.8.0.1 keepalive=30s"));
  // The cookie must appear in no log line.
  for (auto& l : logs.Lines) EXPECT_EQ(l.find("c00k1e"), std::string::npos) << l;
}

TEST(Conn, ShortHandshakeForm) {
  std::string got_request;
  testpeer::Peer peer([&](rt::TlsStream& s) {
    got_request = testpeer::ReadUntil(s, "\r\n\r\n");
    testpeer::WriteAll(s, OkReply);
  });
  auto cfg = BaseConfig(peer);
  // Version 2 sends only the request line and the cookie header.
  cfg.Version = 2;
  auto c = Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Handshake(rt::Context::background()).has_value());
  peer.Stop();
  EXPECT_EQ(got_request, "NET_EXTEND / HTTP/1.1\r\nCookie:c00k1e\r\n\r\n");
}

TEST(Conn, CertificateVerification) {
  testpeer::Peer peer([](rt::TlsStream& s) {
    testpeer::ReadUntil(s, "\r\n\r\n");
    testpeer::WriteAll(s, OkReply);
  });
  struct Case {
    std::string Name;
    std::function<void(Config&)> Tweak;
    bool Ok;
  };
  // An empty `RootCAs` falls back to the system store. Without a `ServerName`, the dialed address
  // is checked against the certificate. An explicit name is checked instead of the address.
  std::vector<Case> cases = {
      {"system store rejects a self-signed gateway", [](Config& c) { c.RootCAs.clear(); }, false},
      {"insecure accepts it", [](Config& c) { c.RootCAs.clear(); c.Insecure = true; }, true},
      {"trusted, address checked against the certificate", [](Config&) {}, true},
      {"trusted, but another name", [](Config& c) { c.ServerName = "other.test"; }, false},
      {"trusted, name in the certificate", [](Config& c) { c.ServerName = "gw.test"; }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto cfg = BaseConfig(peer);
    c.Tweak(cfg);
    auto conn = Dial(rt::Context::background(), cfg);
    if (!c.Ok) {
      ASSERT_FALSE(conn.has_value());
      // `rfind(prefix, 0) == 0` is a prefix test, since the verifier's detail text varies.
      EXPECT_EQ(conn.error().message().rfind("tunnel: TLS handshake: tls: failed to verify certificate: ", 0), 0u)
          << conn.error().message();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_TRUE((*conn)->Handshake(rt::Context::background()).has_value());
  }
}

TEST(Conn, DialFailures) {
  Config c;
  c.SvpnGInfo = "x";
  // `Gateway` is checked before `SvpnGInfo`, so each field is tested with the other present.
  EXPECT_EQ(Dial(rt::Context::background(), c).error().message(), "tunnel: Gateway is required");
  c.Gateway = At("127.0.0.1:1");
  c.SvpnGInfo.clear();
  EXPECT_EQ(Dial(rt::Context::background(), c).error().message(), "tunnel: SvpnGInfo is required");

  // A port nobody listens on.
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string closed = (*ln)->address();
  (*ln)->close();
  ln->reset();
  c.SvpnGInfo = "x";
  c.Gateway = At(closed);
  auto r = Dial(rt::Context::background(), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("tunnel: dial " + closed + ": ", 0), 0u) << r.error().message();

  // A peer that takes the connection but never speaks TLS: bounded by the timeout, and the
  // socket is closed afterwards.
  std::atomic<bool> saw_end{false};
  testpeer::Peer mute(testpeer::Peer::RawHandler([&](rt::FdStream& s) {
    uint8_t buf[4096];
    s.set_read_deadline(rt::Clock::now() + 5s);
    for (;;) {
      auto n = s.read(buf);
      if (!n) {
        // Only an orderly end counts, which shows the client closed its socket after its own
        // timeout and did not leave it to the peer's 5 s deadline.
        saw_end = rt::is(n.error(), rt::ErrEOF);
        return;
      }
    }
  }));
  c.Gateway = At(mute.Address());
  c.Timeout = 300ms;
  auto start = rt::Clock::now();
  r = Dial(rt::Context::background(), c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tunnel: TLS handshake: i/o timeout");
  // Well under the peer's own 5 s: the dial's timeout ended it, even on a loaded machine.
  EXPECT_LT(rt::Clock::now() - start, 4s);
  mute.Stop();
  EXPECT_TRUE(saw_end);
}

TEST(Conn, HostileHandshakeReplies) {
  struct Case {
    std::string Name;
    std::function<void(rt::TlsStream&)> Serve;
    std::string Want;
  };
  // Each case sends its reply after reading the request and expects one exact error. A bare "\n"
  // line end is accepted, so the missing-gateway case reaches the field check. Non-printable
  // status bytes are shown as \x escapes, and quotes are backslash-escaped.
  std::vector<Case> cases = {
      {"403", [](rt::TlsStream& s) { testpeer::WriteAll(s, "HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n"); },
       "tunnel: handshake not 200 OK: \"HTTP/1.1 403 Forbidden\""},
      {"end before the empty line", [](rt::TlsStream& s) { testpeer::WriteAll(s, "HTTP/1.1 200 OK\r\nIPADDRESS: 1.2.3.4\r\n"); },
       "tunnel: read handshake response: EOF"},
      {"missing gateway",
       [](rt::TlsStream& s) { testpeer::WriteAll(s, "HTTP/1.1 200 OK\r\nIPADDRESS: 10.0.0.2\r\nSUBNETMASK: 24\r\n\n"); },
       "tunnel: the response has no ip/mask or gateway"},
      {"endless header line",
       [](rt::TlsStream& s) {
         // 256 chunks of 16 KiB with no line break: the size limit stops the client before the
         // peer is done writing.
         std::string chunk(16384, 'A');
         for (int i = 0; i < 256; i++)
           if (!s.write(chunk)) return;
       },
       "tunnel: handshake response too large"},
      {"too many header lines",
       [](rt::TlsStream& s) {
         std::string lines = "HTTP/1.1 200 OK\r\n";
         while (lines.size() < 70000) lines += "X-Pad: 0123456789012345678901234567890123456789\r\n";
         testpeer::WriteAll(s, lines);
       },
       "tunnel: handshake response too large"},
      {"control bytes in the status line", [](rt::TlsStream& s) { testpeer::WriteAll(s, std::string("\x01\xff\"q\"\n\n", 7)); },
       "tunnel: handshake not 200 OK: \"\\x01\\xff\\\"q\\\"\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // One peer per case, destroyed at the end of the iteration, so the handler's reference to `c`
    // outlives no case.
    testpeer::Peer peer([&](rt::TlsStream& s) {
      testpeer::ReadUntil(s, "\r\n\r\n");
      c.Serve(s);
    });
    auto conn = Dial(rt::Context::background(), BaseConfig(peer));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto p = (*conn)->Handshake(rt::Context::background());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.Want);
    (*conn)->Close();
  }
}

TEST(Conn, HandshakeDeadlines) {
  // Reads the request and then stays silent for up to 5 s, longer than every handshake bound
  // tested below.
  testpeer::Peer silent([](rt::TlsStream& s) {
    testpeer::ReadUntil(s, "\r\n\r\n");
    uint8_t b;
    s.set_read_deadline(rt::Clock::now() + 5s);
    (void)s.read(rt::Bytes(&b, 1));
  });
  // The configured timeout bounds the handshake when the context has no deadline.
  auto cfg = BaseConfig(silent);
  cfg.Timeout = 300ms;
  auto conn = Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(conn.has_value());
  auto start = rt::Clock::now();
  auto p = (*conn)->Handshake(rt::Context::background());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "tunnel: read handshake response: i/o timeout");
  EXPECT_LT(rt::Clock::now() - start, 2s);
  (*conn)->Close();

  // The context's deadline wins over the timeout.
  cfg.Timeout = 30s;
  conn = Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(conn.has_value());
  auto [ctx, cancel] = rt::Context::background().with_timeout(300ms);
  start = rt::Clock::now();
  p = (*conn)->Handshake(ctx);
  ASSERT_FALSE(p.has_value());
  // The socket deadline and the context's own timer race; either way it ends on time.
  EXPECT_TRUE(rt::is(p.error(), rt::ErrTimeout) || rt::is(p.error(), rt::ErrDeadlineExceeded)) << p.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2s);
  cancel();
  (*conn)->Close();

  // Cancelling the context ends the handshake at once.
  conn = Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(conn.has_value());
  // Cancelled after 150 ms from another thread, while the handshake read is still blocked.
  auto [cctx, ccancel] = rt::Context::background().with_cancel();
  std::jthread canceller([c = ccancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  start = rt::Clock::now();
  p = (*conn)->Handshake(cctx);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "tunnel: read handshake response: context canceled");
  EXPECT_LT(rt::Clock::now() - start, 2s);
}

TEST(Conn, HostileFramesAfterHandshake) {
  struct Case {
    std::string Name;
    std::function<void(rt::TlsStream&)> Serve;
    std::function<void(const rt::Error&)> Check;
  };
  // The first case announces 65535 payload bytes of type 7 but sends 8 and ends. The second sends
  // 1 of the 4 header bytes. The third announces 100 bytes of type 1, sends 10, then resets the
  // connection.
  std::vector<Case> cases = {
      {"garbage announcing more than it sends",
       [](rt::TlsStream& s) { testpeer::WriteAll(s, OkReply + std::string("\x07\x09\xff\xff", 4) + "garbage!"); },
       [](const rt::Error& e) { EXPECT_EQ(e.message(), "frame: read payload (65535 bytes, type 7): unexpected EOF"); }},
      {"half a header", [](rt::TlsStream& s) { testpeer::WriteAll(s, OkReply + "\x01"); },
       [](const rt::Error& e) { EXPECT_EQ(e.message(), "frame: read header: unexpected EOF"); }},
      {"reset in the middle of a frame",
       [](rt::TlsStream& s) {
         testpeer::WriteAll(s, OkReply + std::string("\x01\x00\x00\x64", 4) + "0123456789");
         std::this_thread::sleep_for(100ms);
         ResetConnection(s.fd());
       },
       [](const rt::Error& e) {
         EXPECT_EQ(e.message().rfind("frame: read payload (100 bytes, type 1): ", 0), 0u) << e.message();
         EXPECT_NE(e.message().find("reset"), std::string::npos) << e.message();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testpeer::Peer peer([&](rt::TlsStream& s) {
      testpeer::ReadUntil(s, "\r\n\r\n");
      c.Serve(s);
    });
    auto conn = Dial(rt::Context::background(), BaseConfig(peer));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Handshake(rt::Context::background()).has_value());
    (*conn)->SetDeadline(rt::Clock::now() + 5s);
    rt::Error err;
    // Up to ten reads, so any frames read before the failure do not end the loop early.
    for (int i = 0; i < 10 && !err; i++) {
      auto f = (*conn)->ReadFrame();
      if (!f) err = f.error();
    }
    ASSERT_TRUE(err);
    c.Check(err);
  }
}

TEST(Conn, DeadlineAndCloseEndABlockedRead) {
  testpeer::Peer peer([](rt::TlsStream& s) {
    testpeer::ReadUntil(s, "\r\n\r\n");
    testpeer::WriteAll(s, OkReply);
    uint8_t b;
    s.set_read_deadline(rt::Clock::now() + 5s);
    (void)s.read(rt::Bytes(&b, 1));
  });
  auto conn = Dial(rt::Context::background(), BaseConfig(peer));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Handshake(rt::Context::background()).has_value());

  (*conn)->SetDeadline(rt::Clock::now() + 200ms);
  auto start = rt::Clock::now();
  auto f = (*conn)->ReadFrame();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "frame: read header: i/o timeout");
  EXPECT_LT(rt::Clock::now() - start, 2s);

  (*conn)->SetDeadline(std::nullopt);
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*conn)->Close();
  });
  f = (*conn)->ReadFrame();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(rt::is(f.error(), rt::ErrClosed)) << f.error().message();
}

TEST(Conn, KeepAlive) {
  std::atomic<int> pings{0};
  std::atomic<bool> malformed{false};
  testpeer::Peer peer([&](rt::TlsStream& s) {
    testpeer::ReadUntil(s, "\r\n\r\n");
    testpeer::WriteAll(s, OkReply);
    for (;;) {
      auto f = ServerFrame(s);
      if (!f) return;
      if (f->first == std::string("\x02\x01", 2) && f->second.empty())
        pings++;
      else
        malformed = true;
    }
  });
  Logs logs;
  auto cfg = BaseConfig(peer);
  cfg.Logf = logs.Sink();
  auto conn = Dial(rt::Context::background(), cfg);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Handshake(rt::Context::background()).has_value());

  // A zero or negative interval returns no error without sending anything.
  EXPECT_FALSE((*conn)->KeepAliveLoop(rt::Context::background(), 0s));
  EXPECT_FALSE((*conn)->KeepAliveLoop(rt::Context::background(), -1s));

  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::jthread stopper([c = cancel] {
    std::this_thread::sleep_for(280ms);
    c();
  });
  // Cancelled at 280 ms with a 50 ms interval, giving about 5 pings; the check below allows 4 to 6
  // for scheduling.
  auto err = (*conn)->KeepAliveLoop(ctx, 50ms);
  EXPECT_TRUE(rt::is(err, rt::ErrCanceled)) << err.message();
  stopper.join();

  (*conn)->Close();
  // After `Close`, the first ping fails and the loop returns that error at once.
  err = (*conn)->KeepAliveLoop(rt::Context::background(), 10ms);
  EXPECT_EQ(err.message(), "tunnel: keep-alive: use of closed network connection");
  EXPECT_TRUE(peer.WaitIdle());
  peer.Stop();
  EXPECT_GE(pings.load(), 4);
  EXPECT_LE(pings.load(), 6);
  EXPECT_FALSE(malformed);
  // Only pings that went out are logged as sent, so the log count equals what the peer received.
  EXPECT_EQ(logs.Count("tunnel: keep-alive sent"), pings.load());
}

TEST(Conn, ConcurrentWritersNeverInterleave) {
  // Two writers send 400 frames each; every frame must arrive whole for all 800 to count as good.
  constexpr int per_writer = 400;
  std::atomic<int> good{0}, bad{0};
  testpeer::Peer peer([&](rt::TlsStream& s) {
    testpeer::ReadUntil(s, "\r\n\r\n");
    testpeer::WriteAll(s, OkReply);
    for (;;) {
      auto f = frame::ReadFrame(s);
      if (!f) return;
      // Each payload repeats one byte: its writer's mark.
      bool same = std::all_of(f->Payload.begin(), f->Payload.end(), [&](uint8_t b) { return b == f->Header.Subtype; });
      (same ? good : bad)++;
    }
  });
  auto conn = Dial(rt::Context::background(), BaseConfig(peer));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->Handshake(rt::Context::background()).has_value());
  auto writer = [&](uint8_t mark) {
    for (int i = 0; i < per_writer; i++) {
      // Sizes vary from 1 to 9000 bytes; for example, i = 1 gives 98 and i = 93 gives 1 + 9021 %
      // 9000 = 22.
      std::vector<uint8_t> p(static_cast<size_t>(1 + (i * 97) % 9000), mark);
      if (!(*conn)->WriteFrame(1, mark, p)) return;
    }
  };
  {
    // Leaving the scope joins both writers before the connection is closed.
    std::jthread a(writer, 0xA1), b(writer, 0xB2);
  }
  (*conn)->Close();
  EXPECT_TRUE(peer.WaitIdle());
  peer.Stop();
  EXPECT_EQ(good.load(), 2 * per_writer);
  EXPECT_EQ(bad.load(), 0);
}

// A stream that keeps every write whole, and fails them once told to.
class WriteLog : public rt::Stream {
 public:
  explicit WriteLog(std::vector<std::string>& writes, bool& fail) : writes_(writes), fail_(fail) {}
  // Reads always end at once; only writes are tested.
  rt::Result<size_t> read(rt::Bytes) override { return rt::fail(rt::ErrEOF); }
  rt::Result<size_t> write(rt::CBytes buf) override {
    if (fail_) return rt::fail(rt::Error("connection reset"));
    writes_.emplace_back(buf.begin(), buf.end());
    return buf.size();
  }
  using rt::Stream::write;
  void close() override {}
  void set_read_deadline(std::optional<rt::TimePoint>) override {}
  void set_write_deadline(std::optional<rt::TimePoint>) override {}

 private:
  std::vector<std::string>& writes_;
  bool& fail_;
};

TEST(Conn, ABurstOfPacketsIsOneWrite) {
  std::vector<std::string> writes;
  bool fail = false;
  // Built straight over the stream with a default `Config` and no handshake, since only
  // `WritePackets` is used.
  Conn conn(Config{}, std::make_unique<WriteLog>(writes, fail));
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  std::vector<std::vector<uint8_t>> burst = {bytes("ack one"), bytes("ack two"), bytes("a"), {}};
  ASSERT_TRUE(conn.WritePackets(burst));
  ASSERT_EQ(writes.size(), 1u);
  // All four packets, the empty one included, go out as frames of one write.
  EXPECT_EQ(writes[0], FrameBytes(1, 0, "ack one") + FrameBytes(1, 0, "ack two") + FrameBytes(1, 0, "a") +
                           FrameBytes(1, 0, ""));

  // A packet no frame can hold stops the burst there; what came before it still goes.
  burst = {bytes("before"), std::vector<uint8_t>(frame::MaxPayload + 1, 'x'), bytes("after")};
  auto w = conn.WritePackets(burst);
  ASSERT_FALSE(w);
  // Exactly one packet, "before", went out ahead of the oversized one, and "after" was never sent.
  EXPECT_EQ(device::SentBefore(w.error()), 1u);
  EXPECT_NE(w.error().message().find("payload too large"), std::string::npos) << w.error().message();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], FrameBytes(1, 0, "before"));

  // A failed write: nothing of the burst is known to be out.
  fail = true;
  w = conn.WritePackets(std::vector<std::vector<uint8_t>>{bytes("lost")});
  ASSERT_FALSE(w);
  // When the write itself fails, no packet of the burst counts as sent.
  EXPECT_EQ(device::SentBefore(w.error()), 0u);
  EXPECT_EQ(w.error().message(), "connection reset");
  EXPECT_EQ(writes.size(), 2u);
}

}  // namespace
