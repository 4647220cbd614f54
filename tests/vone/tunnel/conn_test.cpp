/*
 * Tests the client side of the tunnel connection against a gateway played by the test: the login
 * handshake, server error frames, the handshake time limit, the keep-alive loop and a full Dial
 * over TLS 1.0. Most tests use a socket pair, and the gw end is driven from the test thread or a
 * helper thread. These reads take exactly as many bytes as the client should send, so the bytes
 * can be compared with MarshalRequest's output.
 */
#include "vone/tunnel/conn.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/rt/tls.hpp"
#include "tests/support/logs.hpp"
#include "tests/vone/tunnel/wire.hpp"
#include "vone/tunnel/server_error.hpp"

namespace tunnel = vone::tunnel;
using namespace vonetest;
using namespace std::chrono_literals;

namespace {

// Returns an empty Wire on a short read or an error, so a comparison with the expected bytes fails
// instead of reading past the data.
Wire ReadExactly(rt::Stream& s, size_t n) {
  Wire w(n);
  if (!rt::read_full(s, w)) return {};
  return w;
}

Wire Repeated(const Wire& w, int n) {
  Wire out;
  for (int i = 0; i < n; i++) out.insert(out.end(), w.begin(), w.end());
  return out;
}

tunnel::Config TestConfig(testsupport::LogRecorder& logs) {
  tunnel::Config c;
  c.Gateway = *gateway::Parse("198.18.0.1:443", gateway::PortRule::Required);
  c.SessionID = "abc";
  c.Logf = logs.Sink();
  return c;
}

TEST(VoneHandshake, RequestGoesOutWholeAndTheReplyIsFoundAmongWhatTheGatewaySends) {
  LoginReply reply;
  reply.Rules = {Rule(0x0A01020B, 0x00FFFFFF, 0)};
  const Wire login = FrameOf(tunnel::TypeLoginServer, reply.Payload());
  // The ACL length field promises 88 bytes, more than the rules actually supply, which leads the
  // parser into its truncation error.
  LoginReply truncated;
  truncated.ACLBytes = 88;
  truncated.Rules = {Rule(1, 2, 0), Wire(16, 0)};
  // A frame of another type that the handshake has to skip while it waits for the type-4 reply.
  const Wire noise = FrameOf(1, FromText("hello"));
  struct Case {
    std::string Name;
    bool SkipConnect;
    tunnel::LoginRequestVariant Variant;
    Wire Answer;
    std::string Err;  // empty: the reply is returned
    std::string SendLog;
  };
  // In the send logs, 382 is the 102-byte CONNECT preamble plus the 16-byte header plus the
  // 264-byte standard request, and 344 is 16 + 328 for the alt layout with no preamble; up to 15
  // other frames before the reply are skipped, and a sixteenth ends the search.
  const std::vector<Case> cases = {
      {"answer to CONNECT, then the reply", false, tunnel::LoginRequestVariant::Standard,
       Concat({FromText("HTTP/1.1 200 Connection established\r\nProxy-Agent: gw\r\n\r\n"), login}), "",
       "tunnel: sending 382 bytes (CONNECT=true, type=3, variant=standard)"},
      {"no preamble, alt layout, 15 other frames first", true, tunnel::LoginRequestVariant::Alt,
       Concat({Repeated(noise, 15), login}), "", "tunnel: sending 344 bytes (CONNECT=false, type=3, variant=alt)"},
      {"sixteen other frames", true, tunnel::LoginRequestVariant::Standard, Concat({Repeated(noise, 16), login}),
       "tunnel: no login-server (type 4) reply after 16 packets", ""},
      {"session refused", true, tunnel::LoginRequestVariant::Standard, FrameOf(8, {0, 0, 0, 0x27}),
       "tunnel: server error 0x27 (39): SessionID is invalid; the VPN tunnel is closed", ""},
      {"error frame without a code", true, tunnel::LoginRequestVariant::Standard, FrameOf(8),
       "tunnel: server error 0x00 (0): unknown server error", ""},
      {"reply that does not parse", true, tunnel::LoginRequestVariant::Standard, FrameOf(4, truncated.Payload()),
       "tunnel: parse type-4 reply: protocol: ACL data truncated: need 88, have 60", ""},
      {"gateway hangs up", true, tunnel::LoginRequestVariant::Standard, {}, "tunnel: read header: EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto [gw, client] = SocketPair();
    testsupport::LogRecorder logs;
    auto cfg = TestConfig(logs);
    cfg.SkipConnect = c.SkipConnect;
    cfg.Variant = c.Variant;
    cfg.ClientIP = rt::IP::parse("10.9.8.7");
    Wire got;
    // Reads exactly the expected request length, then answers and half-closes, so the client sees
    // EOF right after the answer, as the hang-up case needs.
    std::jthread gateway([&, gw = gw.get()] {
      const size_t want = (c.SkipConnect ? 0 : tunnel::ConnectPreamble.size()) + tunnel::HeaderSize +
                          (c.Variant == tunnel::LoginRequestVariant::Alt ? 328 : 264);
      got = ReadExactly(*gw, want);
      (void)gw->write(rt::CBytes(c.Answer));
      gw->close_write();
    });
    tunnel::Conn conn(cfg, std::move(client));
    auto p = conn.Handshake(rt::Context::background());
    gateway.join();

    // The expected bytes are rebuilt from MarshalRequest with the same session ID, client IP and
    // variant.
    auto [type, payload] = tunnel::MarshalRequest("abc", cfg.ClientIP, c.Variant);
    Wire want = c.SkipConnect ? Wire{} : FromText(tunnel::ConnectPreamble);
    want = Concat({want, FrameOf(type, payload)});
    EXPECT_EQ(got, want);
    if (c.Err.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(p->ClientIP.text(), "10.0.0.5");
      EXPECT_EQ(p->Routes().size(), 1u);
      EXPECT_TRUE(logs.Has(c.SendLog)) << logs.All();
      EXPECT_TRUE(logs.Has("tunnel: recv frame type=4 (" + std::to_string(login.size()) + " bytes)")) << logs.All();
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.Err);
    }
  }
}

TEST(VoneHandshake, ServerErrorKeepsItsCodeForTheSupervisor) {
  auto [gw, client] = SocketPair();
  testsupport::LogRecorder logs;
  // The error frame is written before the Conn exists and waits in the socket buffer; code 0x28 is
  // 40, and it does not call for a relogin.
  ASSERT_TRUE(gw->write(rt::CBytes(FrameOf(8, {0, 0, 0, 0x28}))));
  tunnel::Conn conn(TestConfig(logs), std::move(client));
  auto p = conn.Handshake(rt::Context::background());
  ASSERT_FALSE(p.has_value());
  const auto* se = rt::as<tunnel::ServerError>(p.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, 40u);
  EXPECT_FALSE(se->RequiresRelogin());
}

// The handshake's time limit ends a silent gateway, and is gone once the handshake is over:
// a quiet data phase is not a failure.
TEST(VoneHandshake, TimeLimitHoldsOnlyForTheHandshake) {
  {
    // Nothing is ever written to gw, so only the 200 ms Timeout can end the read; the 5 s bound
    // leaves room for a slow machine.
    auto [gw, client] = SocketPair();
    testsupport::LogRecorder logs;
    auto cfg = TestConfig(logs);
    cfg.Timeout = 200ms;
    tunnel::Conn conn(cfg, std::move(client));
    auto start = rt::Clock::now();
    auto p = conn.Handshake(rt::Context::background());
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message().starts_with("tunnel: read header: ")) << p.error().message();
    EXPECT_LT(rt::Clock::now() - start, 5s);
  }
  {
    // The context's deadline wins over Timeout; cancelling ends the wait at once.
    auto [gw, client] = SocketPair();
    testsupport::LogRecorder logs;
    tunnel::Conn conn(TestConfig(logs), std::move(client));
    auto [ctx, cancel] = rt::Context::background().with_timeout(10s);
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = rt::Clock::now();
    EXPECT_FALSE(conn.Handshake(ctx).has_value());
    EXPECT_LT(rt::Clock::now() - start, 5s);
  }
  auto [gw, client] = SocketPair();
  testsupport::LogRecorder logs;
  auto cfg = TestConfig(logs);
  cfg.Timeout = 200ms;
  cfg.SkipConnect = true;
  // The reply is queued before the handshake starts; with SkipConnect set, no preamble is sent.
  ASSERT_TRUE(gw->write(rt::CBytes(FrameOf(tunnel::TypeLoginServer, LoginReply{}.Payload()))));
  tunnel::Conn conn(cfg, std::move(client));
  ASSERT_TRUE(conn.Handshake(rt::Context::background()).has_value());
  ASSERT_TRUE(conn.SendHandshakeComplete().has_value());
  // 16 + 264 is the request frame, and 24 is the type-7 frame of 16 header bytes plus 8 zero
  // bytes; no client IP was set, so the request is built from empty arguments.
  EXPECT_EQ(ReadExactly(*gw, 16 + 264 + 24),
            Concat({FrameOf(3, tunnel::MarshalRequest("abc", {}, {}).second), FrameOf(7, Wire(8, 0))}));
  EXPECT_TRUE(logs.Has("tunnel: handshake-complete sent (type 7)"));
  // The data frame comes 500 ms after the handshake, past its 200 ms limit, so reading it shows
  // that the limit was lifted.
  std::jthread late([gw = gw.get()] {
    std::this_thread::sleep_for(500ms);
    (void)gw->write(rt::CBytes(FrameOf(tunnel::TypeData, FromText("late"))));
  });
  auto f = conn.ReadFrame();
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Payload, FromText("late"));
}

TEST(VoneKeepAlive, EmptyFramesOfTheModesTypeUntilTheContextEndsOrAWriteFails) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    // Mode 1 uses frame type 10; modes 0 and 2 use type 9.
    const uint32_t type = mode == 1 ? 10 : 9;
    auto [gw, client] = SocketPair();
    testsupport::LogRecorder logs;
    tunnel::Conn conn(TestConfig(logs), std::move(client));
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    rt::Error result;
    std::jthread loop([&, ctx = ctx] { result = conn.KeepAliveLoop(ctx, mode, 30ms); });
    // 48 bytes are three empty frames of 16 header bytes each, so at least three 30 ms ticks have
    // passed.
    EXPECT_EQ(ReadExactly(*gw, 48), Concat({FrameOf(type), FrameOf(type), FrameOf(type)}));
    cancel();
    loop.join();
    EXPECT_TRUE(rt::is(result, rt::ErrCanceled)) << result.message();
    EXPECT_TRUE(logs.Has("tunnel: keep-alive sent (type " + std::to_string(type) + ")"));
  }
  // The gateway gone: the loop ends with the write's failure.
  auto [gw, client] = SocketPair();
  testsupport::LogRecorder logs;
  tunnel::Conn conn(TestConfig(logs), std::move(client));
  gw->close();
  // With the peer closed, the write fails and the loop returns that error instead of a
  // cancellation.
  rt::Error err = conn.KeepAliveLoop(rt::Context::background(), 0, 10ms);
  EXPECT_TRUE(err) << "a closed peer must end the loop";
  EXPECT_FALSE(rt::is(err, rt::ErrCanceled));
}

// The whole road to a tunnel over real TLS 1.0 with an RSA suite, as old gateways speak it.
TEST(VoneDial, OverTLS10ToTheLoginReply) {
  auto ck = rt::make_self_signed("gw.test", {"127.0.0.1"}, rt::KeyType::RSA);
  ASSERT_TRUE(ck);
  rt::TlsOptions o;
  // TLS 1.0 with the plain-RSA AES128-SHA suite; security level 0 lets the TLS library accept this
  // old protocol and suite.
  o.min_version = o.max_version = rt::TLS1_0;
  o.cipher_list = "AES128-SHA";
  o.security_level = 0;
  auto cfg = rt::TlsServerConfig::from_pem(*ck, o);
  ASSERT_TRUE(cfg);
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  Wire got;
  std::jthread gateway([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    auto t = rt::TlsStream::server(rt::Context::background(), std::move(*c), *cfg, 5s);
    if (!t) return;
    // Reads the preamble and the standard request frame, then answers with a 200 and the login
    // reply, then blocks on one more byte so the connection stays open until the client closes it.
    got = ReadExactly(**t, tunnel::ConnectPreamble.size() + 16 + 264);
    (void)(*t)->write(rt::CBytes(Concat({FromText("HTTP/1.1 200 OK\r\n\r\n"),
                                         FrameOf(tunnel::TypeLoginServer, LoginReply{}.Payload())})));
    (void)ReadExactly(**t, 1);
  });
  testsupport::LogRecorder logs;
  auto c = TestConfig(logs);
  c.Gateway = *gateway::Parse((*ln)->address(), gateway::PortRule::Required);
  c.TLSBackend = "builtin";
  c.Insecure = true;
  auto conn = tunnel::Dial(rt::Context::background(), c);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto p = (*conn)->Handshake(rt::Context::background());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->ClientIP.text(), "10.0.0.5");
  (*conn)->Close();
  gateway.join();
  EXPECT_EQ(Wire(got.begin(), got.begin() + 8), FromText("CONNECT "));
  EXPECT_TRUE(logs.Has("tunnel: TLS backend builtin")) << logs.All();
  EXPECT_TRUE(logs.Has("tunnel: TLS established with " + c.Gateway.HostPort())) << logs.All();

  struct Case {
    std::string Gateway, SessionID, Backend, Err;
  };
  // Dial rejects an empty gateway, an empty session ID and an unknown TLS backend, each with its
  // own message.
  for (const auto& k : std::vector<Case>{{"", "s", "builtin", "tunnel: Gateway is required"},
                                          {"127.0.0.1:1", "", "builtin", "tunnel: SessionID is required"},
                                          {"127.0.0.1:1", "s", "tls9", "tunnel: unknown TLS backend \"tls9\""}}) {
    auto bad = TestConfig(logs);
    bad.Gateway = k.Gateway.empty() ? gateway::Address{} : *gateway::Parse(k.Gateway, gateway::PortRule::Required);
    bad.SessionID = k.SessionID;
    bad.TLSBackend = k.Backend;
    auto r = tunnel::Dial(rt::Context::background(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), k.Err);
  }
}

}  // namespace
