/*
 * Exercises the TLS layer against in-process loopback servers: certificate checks, full-duplex
 * use, close from another thread, read deadlines and the ways a peer can end, non-blocking reads,
 * handshake bounds, pinned versions and ciphers, and bad configuration. TestServer accepts on one
 * thread and runs each connection's Serve function on its own thread. EchoServer wraps each
 * connection in a server TlsStream and echoes what arrives. Most tests share the self-signed
 * certificate from TestCert, which verifying clients also use as their trust anchor.
 */
#include "pkg/rt/tls.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One listener on loopback; every accepted connection is handed to `serve` on its own thread.
class TestServer {
 public:
  using Serve = std::function<void(std::unique_ptr<rt::FdStream>)>;
  // Binds an ephemeral loopback port, then starts the accept loop, which ends only when accept
  // fails.
  explicit TestServer(Serve serve) : serve_(std::move(serve)) {
    auto l = rt::TcpListener::listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    ln_ = std::move(*l);
    th_ = std::jthread([this] {
      for (;;) {
        auto c = ln_->accept();
        // accept fails once the destructor closes the listener.
        if (!c) return;
        // conns_ grows only on this thread until the destructor joins it.
        conns_.emplace_back([this, s = std::move(*c)]() mutable { serve_(std::move(s)); });
      }
    });
  }
  // Order matters: closing the listener stops the accept loop, and joining it stops conns_ from
  // growing. Clearing conns_ then joins each handler thread, so handlers must end on their own,
  // for example when the client closes.
  ~TestServer() {
    ln_->close();
    th_.join();
    conns_.clear();
  }
  std::string Address() const { return ln_->address(); }

 private:
  Serve serve_;
  std::unique_ptr<rt::TcpListener> ln_;
  std::vector<std::jthread> conns_;
  std::jthread th_;
};

const rt::CertKey& TestCert() {
  static rt::CertKey ck = *rt::make_self_signed("gw.test", {"gw.test", "127.0.0.1"});
  return ck;
}

// Serves TLS and echoes every byte back until the client closes.
TestServer::Serve EchoServer(const rt::TlsServerConfig& cfg) {
  // cfg is captured by value, so each handler has its own copy independent of the caller.
  return [cfg](std::unique_ptr<rt::FdStream> tcp) {
    // A failed or slow handshake, bounded at 5s, just ends the handler.
    auto s = rt::TlsStream::server(rt::Context::background(), std::move(tcp), cfg, 5s);
    if (!s) return;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      // Any read error, the client's clean close included, ends the echo loop.
      auto n = (*s)->read(buf);
      if (!n) return;
      if (!(*s)->write(rt::CBytes(buf.data(), *n))) return;
    }
  };
}

// read_full fills exactly n bytes. On failure it records a test failure and still returns the
// string, so the caller's comparison fails too.
std::string ReadN(rt::Stream& s, size_t n) {
  std::string out(n, '\0');
  auto r = rt::read_full(s, rt::Bytes(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out;
}

TEST(Tls, VerificationOutcomes) {
  auto cfg = rt::TlsServerConfig::from_pem(TestCert());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  TestServer srv(EchoServer(*cfg));
  auto port = srv.Address().substr(srv.Address().rfind(':') + 1);

  struct Case {
    std::string Name;
    std::string Dial;
    rt::TlsOptions Opts;
    std::string WantErr;  // empty: success
  };
  // trusted adds the test certificate as CA; the copies differ only in the name checked against
  // it.
  rt::TlsOptions trusted;
  trusted.ca_pem = TestCert().cert_pem;
  rt::TlsOptions trusted_ip = trusted;
  trusted_ip.server_name = "127.0.0.1";
  rt::TlsOptions trusted_wrong = trusted;
  trusted_wrong.server_name = "other.test";
  rt::TlsOptions insecure;
  insecure.insecure = true;
  insecure.server_name = "other.test";
  // The first case passes default options, so no extra CA is given and the self-signed certificate
  // must be rejected. WantErr is a prefix.
  std::vector<Case> cases = {
      {"system store rejects self-signed", srv.Address(), {}, "tls: failed to verify certificate: "},
      {"trusted anchor, name by SAN", srv.Address(), [&] { auto o = trusted; o.server_name = "gw.test"; return o; }(), ""},
      {"trusted anchor, IP SAN", srv.Address(), trusted_ip, ""},
      {"trusted anchor, wrong name", srv.Address(), trusted_wrong, "tls: failed to verify certificate: "},
      {"insecure skips every check", srv.Address(), insecure, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = rt::dial_tls(rt::Context::background(), c.Dial, c.Opts, 5s);
    if (!c.WantErr.empty()) {
      ASSERT_FALSE(s.has_value());
      // rfind at position 0 returning 0 means the message starts with WantErr.
      EXPECT_EQ(s.error().message().rfind(c.WantErr, 0), 0u) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE((*s)->write(std::string_view("hello")).has_value());
    EXPECT_EQ(ReadN(**s, 5), "hello");
    // A completed handshake reports its negotiated version.
    EXPECT_FALSE((*s)->version().empty());
  }
}

TEST(Tls, FullDuplexOneReaderOneWriter) {
  auto cfg = rt::TlsServerConfig::from_pem(TestCert());
  ASSERT_TRUE(cfg.has_value());
  TestServer srv(EchoServer(*cfg));
  rt::TlsOptions o;
  o.insecure = true;
  auto s = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  rt::TlsStream& st = **s;

  // More than the socket buffers hold, so the writer blocks while the reader drains: a lock
  // held across a wait would deadlock here.
  constexpr size_t total = 8 << 20;
  // One thread writes while the test thread reads the echo on the same TlsStream. 8 MiB is far
  // more than the socket buffers, so both sides block in turn.
  std::jthread writer([&] {
    std::vector<uint8_t> chunk(7001);
    size_t sent = 0;
    while (sent < total) {
      size_t n = std::min(chunk.size(), total - sent);
      // Each byte is (offset × 31) mod 256 by absolute offset, e.g. offset 9 gives 279 − 256 = 23,
      // so the reader checks order and completeness without a copy.
      for (size_t i = 0; i < n; i++) chunk[i] = static_cast<uint8_t>((sent + i) * 31);
      if (!st.write(rt::CBytes(chunk.data(), n))) return;
      sent += n;
    }
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  bool same = true;
  // A deadlock then fails a read after 60s instead of hanging the test.
  st.set_read_deadline(rt::Clock::now() + 60s);
  while (got < total) {
    auto n = st.read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // same stays true only if every received byte matches its offset's value.
    for (size_t i = 0; i < *n; i++) same &= buf[i] == static_cast<uint8_t>((got + i) * 31);
    got += *n;
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(got, total);
}

TEST(Tls, CloseFromAnotherThreadWakesBlockedRead) {
  auto cfg = rt::TlsServerConfig::from_pem(TestCert());
  ASSERT_TRUE(cfg.has_value());
  TestServer srv(EchoServer(*cfg));
  rt::TlsOptions o;
  o.insecure = true;
  auto s = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_TRUE(s.has_value());
  // Nothing is sent, so the echo server stays quiet and only this close can end the blocked read.
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*s)->close();
  });
  auto start = rt::Clock::now();
  std::vector<uint8_t> buf(10);
  auto n = (*s)->read(buf);
  ASSERT_FALSE(n.has_value());
  // The read ends with ErrClosed, not EOF or timeout, within 2s, and the stream refuses writes
  // afterwards.
  EXPECT_TRUE(rt::is(n.error(), rt::ErrClosed)) << n.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2s);
  EXPECT_FALSE((*s)->write(std::string_view("x")).has_value());
}

TEST(Tls, ReadDeadlineAndPeerEndings) {
  auto cfg = rt::TlsServerConfig::from_pem(TestCert());
  ASSERT_TRUE(cfg.has_value());
  // The server's reply to the first byte decides how it ends: 's' stays silent, 'e' closes
  // cleanly, 'r' resets the TCP connection.
  TestServer srv([cfg = *cfg](std::unique_ptr<rt::FdStream> tcp) {
    // The raw descriptor is kept before the TCP stream moves into the TLS stream, so the 'r' case
    // can act on the socket directly.
    int fd = tcp->fd();
    auto s = rt::TlsStream::server(rt::Context::background(), std::move(tcp), cfg, 5s);
    if (!s) return;
    uint8_t b = 0;
    // A byte other than 's' or 'r' just returns and drops the stream; the 'e' case shows the
    // client then sees ErrEOF.
    if (!(*s)->read(rt::Bytes(&b, 1))) return;
    // The server's 5s read outlasts the client's 200ms deadline, so the client times out while the
    // server is still waiting.
    if (b == 's') {
      std::vector<uint8_t> sink(16);
      (*s)->set_read_deadline(rt::Clock::now() + 5s);
      (void)(*s)->read(sink);
    } else if (b == 'r') {
      (void)(*s)->write(std::string_view("abc"));
      // Replacing the socket under the stream closes it with RST and no close_notify.
      linger l{1, 0};
      // A zero linger time makes closing the socket send a reset instead of a normal close.
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      // After dup2 the saved descriptor number refers to an unconnected dummy socket, and the
      // connected socket behind it is closed with the reset.
      int dummy = ::socket(AF_INET, SOCK_STREAM, 0);
      ::dup2(dummy, fd);
      ::close(dummy);
    }
  });
  rt::TlsOptions o;
  o.insecure = true;
  std::vector<uint8_t> buf(16);

  auto s1 = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_TRUE(s1.has_value());
  ASSERT_TRUE((*s1)->write(std::string_view("s")));
  (*s1)->set_read_deadline(rt::Clock::now() + 200ms);
  // Elapsed between 150ms and 2s shows the deadline, not an early failure, ended the read.
  auto start = rt::Clock::now();
  auto n = (*s1)->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(rt::is(n.error(), rt::ErrTimeout)) << n.error().message();
  EXPECT_GE(rt::Clock::now() - start, 150ms);
  EXPECT_LT(rt::Clock::now() - start, 2s);

  auto s2 = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_TRUE(s2.has_value());
  ASSERT_TRUE((*s2)->write(std::string_view("e")));
  n = (*s2)->read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(rt::is(n.error(), rt::ErrEOF)) << n.error().message();

  auto s3 = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_TRUE(s3.has_value());
  ASSERT_TRUE((*s3)->write(std::string_view("r")));
  (*s3)->set_read_deadline(rt::Clock::now() + 5s);
  rt::Error last;
  // Up to five reads, since "abc" may arrive before the reset shows as an error.
  for (int i = 0; i < 5; i++) {
    auto r = (*s3)->read(buf);
    if (!r) {
      last = r.error();
      break;
    }
  }
  // An error must occur, be neither timeout nor clean EOF, and mention a reset.
  ASSERT_TRUE(last);
  EXPECT_FALSE(rt::is(last, rt::ErrTimeout)) << last.message();
  EXPECT_FALSE(rt::is(last, rt::ErrEOF)) << last.message();
  EXPECT_NE(last.message().find("reset"), std::string::npos) << last.message();
}

TEST(Tls, ReadAvailableTakesWhatHasArrivedWithoutWaiting) {
  auto cfg = rt::TlsServerConfig::from_pem(TestCert());
  ASSERT_TRUE(cfg.has_value());
  // Several records' worth, sent when the client asks; a second byte from the client ends
  // the connection cleanly.
  std::string payload(40000, '\0');
  // 40000 bytes exceeds the 16 KiB TLS record limit, so the payload spans several records.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 13 + 1);
  TestServer srv([cfg = *cfg, payload](std::unique_ptr<rt::FdStream> tcp) {
    auto s = rt::TlsStream::server(rt::Context::background(), std::move(tcp), cfg, 5s);
    if (!s) return;
    uint8_t b = 0;
    if (!(*s)->read(rt::Bytes(&b, 1))) return;
    (void)(*s)->write(payload);
    (void)(*s)->read(rt::Bytes(&b, 1));
    (*s)->close();
  });
  rt::TlsOptions o;
  o.insecure = true;
  auto c = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_TRUE(c.has_value());
  // Had it waited, the deadline would end it with a timeout instead of nothing.
  (*c)->set_read_deadline(rt::Clock::now() + 5s);
  std::vector<uint8_t> buf(payload.size());
  // The server has not written yet, so this must return 0 at once despite the 5s deadline.
  auto none = (*c)->read_available(buf);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);

  ASSERT_TRUE((*c)->write(std::string_view("g")));
  // A blocking read waits for the first data; the rest is polled with read_available, sleeping 1ms
  // whenever nothing is ready.
  auto first = (*c)->read(buf);
  ASSERT_TRUE(first) << first.error().message();
  size_t got = *first;
  const auto until = rt::Clock::now() + 5s;
  while (got < payload.size() && rt::Clock::now() < until) {
    auto n = (*c)->read_available(rt::Bytes(buf).subspan(got));
    ASSERT_TRUE(n) << n.error().message();
    got += *n;
    if (*n == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(got, payload.size());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), payload);
  // Once everything is consumed, read_available is back to 0.
  auto drained = (*c)->read_available(buf);
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_EQ(*drained, 0u);

  // The peer's clean end shows up here as it does in read.
  ASSERT_TRUE((*c)->write(std::string_view("x")));
  // 'x' lets the server's second read return and close. Polling continues until read_available
  // reports an error, bounded by the extra 5s.
  rt::Error end;
  while (!end && rt::Clock::now() < until + 5s) {
    auto n = (*c)->read_available(buf);
    if (!n) end = n.error();
    else std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(rt::is(end, rt::ErrEOF)) << end.message();
}

TEST(Tls, HandshakeBoundedByTimeoutAndContext) {
  // A peer that accepts TCP and never answers the ClientHello.
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  // The acceptor holds up to two connections, one per dial, open and silent, so each ClientHello
  // goes unanswered rather than refused. Closing the listener at the end stops the acceptor if it
  // is still waiting.
  std::vector<std::unique_ptr<rt::FdStream>> held;
  std::jthread acceptor([&] {
    for (int i = 0; i < 2; i++) {
      auto c = (*ln)->accept();
      if (!c) return;
      held.push_back(std::move(*c));
    }
  });

  rt::TlsOptions o;
  o.insecure = true;
  // handshake_timeout alone ends the handshake with ErrTimeout, well before the 5s dial limit.
  o.handshake_timeout = 200ms;
  auto start = rt::Clock::now();
  auto s = rt::dial_tls(rt::Context::background(), (*ln)->address(), o, 5s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(rt::is(s.error(), rt::ErrTimeout)) << s.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2s);

  // The timeout is cleared, so only the cancel after 150ms ends the handshake, with ErrCanceled.
  o.handshake_timeout = {};
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(150ms);
    c();
  });
  start = rt::Clock::now();
  s = rt::dial_tls(ctx, (*ln)->address(), o, 5s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(rt::is(s.error(), rt::ErrCanceled)) << s.error().message();
  EXPECT_LT(rt::Clock::now() - start, 2s);
  (*ln)->close();
}

TEST(Tls, PinnedVersionsAndCiphers) {
  // Each case pins one version and cipher list on both ends, with a fresh key of the given type,
  // and checks the negotiated names. The TLS 1.3 case leaves the cipher unchecked.
  struct Case {
    std::string Name;
    rt::KeyType Key;
    int Version;
    std::string Ciphers;
    std::string WantVersion, WantCipher;
  };
  std::vector<Case> cases = {
      {"TLS 1.2 ECDSA", rt::KeyType::EC, rt::TLS1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"TLS 1.0 plain RSA", rt::KeyType::RSA, rt::TLS1_0, "AES128-SHA", "TLSv1", "AES128-SHA"},
      {"TLS 1.3", rt::KeyType::EC, rt::TLS1_3, "", "TLSv1.3", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // An ECDSA suite needs an EC key, and the plain RSA suite an RSA key.
    auto ck = rt::make_self_signed("old.test", {"old.test"}, c.Key);
    ASSERT_TRUE(ck.has_value());
    rt::TlsOptions pin;
    pin.min_version = pin.max_version = c.Version;
    pin.cipher_list = c.Ciphers;
    pin.security_level = 0;
    auto cfg = rt::TlsServerConfig::from_pem(*ck, pin);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    TestServer srv(EchoServer(*cfg));
    // The client starts from the same pins, then adds the certificate as CA and the name to check.
    rt::TlsOptions o = pin;
    o.ca_pem = ck->cert_pem;
    o.server_name = "old.test";
    auto s = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ((*s)->version(), c.WantVersion);
    if (!c.WantCipher.empty()) {
      EXPECT_EQ((*s)->cipher(), c.WantCipher);
    }
    ASSERT_TRUE((*s)->write(std::string_view("ping")));
    EXPECT_EQ(ReadN(**s, 4), "ping");
  }

  // A client that insists on TLS 1.3 cannot talk to a TLS 1.2-only server.
  rt::TlsOptions only12;
  // The server's maximum of 1.2 lies below the client's minimum of 1.3, so no version is shared
  // and the dial fails with a "tls: " error.
  only12.max_version = rt::TLS1_2;
  auto cfg = rt::TlsServerConfig::from_pem(TestCert(), only12);
  ASSERT_TRUE(cfg.has_value());
  TestServer srv(EchoServer(*cfg));
  rt::TlsOptions o;
  o.insecure = true;
  o.min_version = rt::TLS1_3;
  auto s = rt::dial_tls(rt::Context::background(), srv.Address(), o, 5s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().rfind("tls: ", 0), 0u) << s.error().message();
}

TEST(Tls, BadInputsAreErrors) {
  // Unparseable PEM, a certificate paired with another key, and an unknown cipher list each make
  // from_pem fail.
  EXPECT_FALSE(rt::TlsServerConfig::from_pem({"garbage", "garbage"}).has_value());
  auto a = rt::make_self_signed("a", {"a"});
  auto b = rt::make_self_signed("b", {"b"});
  ASSERT_TRUE(a && b);
  auto mismatch = rt::TlsServerConfig::from_pem({a->cert_pem, b->key_pem});
  ASSERT_FALSE(mismatch.has_value());
  rt::TlsOptions o;
  o.cipher_list = "NO-SUCH-CIPHER";
  EXPECT_FALSE(rt::TlsServerConfig::from_pem(*a, o).has_value());
}

}  // namespace
