// Both TLS transports against openssl s_server speaking TLS 1.0 only, the choice between
// them, and the helper's carried copy in the cache directory.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/rt/net.hpp"
#include "tests/support/files.hpp"
#include "tests/vone/tunnel/transport_support.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/openssl_server.hpp"
#include "tests/support/vone_gateway.hpp"
#include "tools/quill-gate/image.hpp"
#include "vone/tunnel/helper_conn.hpp"
#include "vone/tunnel/helper_file.hpp"
#include "vone/tunnel/transport.hpp"

namespace {

using vonetest::ReadSome;

using namespace std::chrono_literals;
using testsupport::OpensslServer;
using testsupport::TempDir;
using vone::tunnel::DialParams;
using vone::tunnel::DialTLS;

// The helper program built alongside these checks.
const std::string Quillgate = std::string(TW_BUILD_DIR) + "/tools/quill-gate/quillgate";

// Insecure skips certificate verification against the test server, and the 10s timeout bounds each
// dial.
DialParams ParamsFor(const OpensslServer& srv, const std::string& backend, const std::string& helper = "") {
  DialParams p;
  p.Gateway = *gateway::Parse(srv.Address(), gateway::PortRule::Required);
  p.ServerName = "gateway.test";
  p.Insecure = true;
  p.Timeout = 10s;
  p.Backend = backend;
  p.HelperPath = helper;
  return p;
}

// Bytes both ways between `conn` and the server.
void ExpectCarries(rt::Stream& conn, OpensslServer& srv) {
  // Two separate writes must reach the server complete and in order.
  ASSERT_TRUE(conn.write("ping one\n").has_value());
  ASSERT_TRUE(conn.write("ping two\n").has_value());
  EXPECT_TRUE(srv.WaitOutput("ping one\nping two\n")) << srv.Output();
  // The server's log names the negotiated suite; AES128-SHA is the TLS 1.0 suite 0x002F.
  EXPECT_NE(srv.Output().find("CIPHER is AES128-SHA"), std::string::npos);
  ASSERT_TRUE(srv.Send("pong\n").has_value());
  // The deadline keeps a lost reply from hanging the check, and clearing it afterwards leaves the
  // connection without one.
  conn.set_read_deadline(rt::Clock::now() + 10s);
  EXPECT_EQ(ReadSome(conn, 5), "pong\n");
  conn.set_read_deadline(std::nullopt);
}

TEST(TransportTest, BothTransportsCarryBytesToATls10OnlyServer) {
  struct Case {
    std::string Backend, Helper;
  } cases[] = {{"builtin", ""}, {"BuiltIn", ""}, {"helper", Quillgate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Backend);
    TempDir dir;
    auto srv = OpensslServer::Start(dir);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    testsupport::LogRecorder log;
    auto p = ParamsFor(**srv, c.Backend, c.Helper);
    p.HelperLog = log.Sink();
    auto conn = DialTLS(rt::Context::background(), p);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ExpectCarries(**conn, **srv);
    // Only the helper logs a connected line, so this shows which transport carried the bytes.
    EXPECT_EQ(log.Has("quill-gate: connected 127.0.0.1:" + (*srv)->Port()), !c.Helper.empty()) << log.All();
    (*conn)->close();
  }
}

TEST(TransportTest, BothTransportsReachTheSimulatorInItsTls10OnlyMode) {
  auto opts = testsupport::VoneGateway::DefaultOptions();
  // The gateway simulator accepting TLS 1.0 only, as the OpenSSL server does above.
  opts.TlsMode = "1.0";
  testsupport::VoneGateway gw(opts);
  ASSERT_TRUE(gw.Ok());
  for (const auto& [backend, helper] : {std::pair{"builtin", ""}, std::pair{"helper", Quillgate.c_str()}}) {
    SCOPED_TRACE(backend);
    DialParams p;
    p.Gateway = *gateway::Parse(gw.HostPort(), gateway::PortRule::Required);
    p.ServerName = "gateway.test";
    p.Insecure = true;
    p.Timeout = 10s;
    p.Backend = backend;
    p.HelperPath = helper;
    auto conn = DialTLS(rt::Context::background(), p);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    // A plain HTTP request; the first 9 bytes of any reply, HTTP/1.1 and a space, show the session
    // works end to end.
    ASSERT_TRUE((*conn)->write("GET / HTTP/1.1\r\nHost: gateway.test\r\nConnection: close\r\n\r\n").has_value());
    (*conn)->set_read_deadline(rt::Clock::now() + 10s);
    EXPECT_EQ(ReadSome(**conn, 9), "HTTP/1.1 ");
    (*conn)->close();
  }
}

TEST(TransportTest, InProcessOffersTls10AndTheSuitesInOrder) {
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string hello;
  // The peer reads one chunk, the ClientHello, then returns and closes without answering, so the
  // dial fails while the hello is kept.
  std::jthread peer([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    (*c)->set_read_deadline(rt::Clock::now() + 10s);
    uint8_t buf[4096];
    auto n = (*c)->read(rt::Bytes(buf, sizeof buf));
    if (n) hello.assign(reinterpret_cast<char*>(buf), *n);
  });
  // Minimum and maximum version both TLS 1.0, with the suites offered in the order given.
  auto conn = vone::tunnel::DialInProcessTLS(rt::Context::background(), (*ln)->address(), "gateway.test", true, 10s,
                                             rt::TLS1_0, rt::TLS1_0, {0x002F, 0x0035, 0x000A, 0x0005});
  EXPECT_FALSE(conn.has_value());
  peer.join();
  // Record header (5), handshake header (4), client version (2), random (32), session id.
  ASSERT_GT(hello.size(), 44u);
  auto byte = [&](size_t i) { return static_cast<uint8_t>(hello[i]); };
  // 0x16 is a handshake record, 0x01 a ClientHello, and 0x0301 the TLS 1.0 client version.
  EXPECT_EQ(byte(0), 0x16);
  EXPECT_EQ(byte(5), 0x01);
  EXPECT_EQ(byte(9) << 8 | byte(10), 0x0301);
  // Byte 43 is the session id length, so the 2-byte cipher suite list length follows it; with an
  // empty session id, at is 44.
  size_t at = 43 + 1 + byte(43);
  ASSERT_GT(hello.size(), at + 2);
  size_t len = byte(at) << 8 | byte(at + 1);
  std::vector<uint16_t> offered;
  // The loop stops at the declared list length or at the end of what was read, whichever comes
  // first.
  for (size_t i = at + 2; i + 1 < at + 2 + len && i + 1 < hello.size(); i += 2) {
    uint16_t id = static_cast<uint16_t>(byte(i) << 8 | byte(i + 1));
    if (id != 0x00FF) offered.push_back(id);  // the renegotiation signal is no suite
  }
  // AES suites always; triple DES and RC4 only where this OpenSSL still has them, in order.
  ASSERT_GE(offered.size(), 2u);
  EXPECT_EQ(offered[0], 0x002F);
  EXPECT_EQ(offered[1], 0x0035);
  std::vector<uint16_t> rest(offered.begin() + 2, offered.end());
  EXPECT_TRUE(rest.empty() || rest == std::vector<uint16_t>{0x000A} || rest == std::vector<uint16_t>{0x0005} ||
              rest == (std::vector<uint16_t>{0x000A, 0x0005}));
}

TEST(TransportTest, DialErrorsSayWhichStepFailed) {
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  // Taking a free port and then closing its listener leaves an address where connections are
  // refused.
  std::string closed = (*ln)->address();
  ln->reset();
  TempDir dir;
  auto srv = OpensslServer::Start(dir);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  // Only the start of each message is compared, since the builtin dial's error ends with text from
  // the system. openssl is a known backend that is not built in, while quic is unknown. A missing
  // helper path fails before anything starts, and the helper facing a closed port exits before its
  // hello. The builtin backend with verification on rejects the server's certificate.
  struct Case {
    std::string Backend, Address, Helper;
    bool Insecure;
    std::string Prefix;
  } cases[] = {
      {"openssl", "", "", true, "tunnel: TLS backend \"openssl\" is not built into this program"},
      {"OpenSSL", "", "", true, "tunnel: TLS backend \"OpenSSL\" is not built into this program"},
      {"quic", "", "", true, "tunnel: unknown TLS backend \"quic\""},
      {"helper", "127.0.0.1:1", dir.File("missing"), true, "tunnel(helper): " + dir.File("missing") + " not found"},
      {"helper", closed, Quillgate, true, "tunnel(helper): no hello: EOF"},
      {"builtin", closed, "", true, "tunnel: dial " + closed + ": "},
      {"builtin", (*srv)->Address(), "", false, "tunnel: TLS handshake: tls: failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Backend + " " + c.Address);
    DialParams p = ParamsFor(**srv, c.Backend, c.Helper);
    // An empty Address keeps the test server's own.
    if (!c.Address.empty()) p.Gateway = *gateway::Parse(c.Address, gateway::PortRule::Required);
    p.Insecure = c.Insecure;
    auto conn = DialTLS(rt::Context::background(), p);
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().message().starts_with(c.Prefix)) << conn.error().message();
  }
}

// The one decision: what a dial uses for each choice, or why it refuses it.
TEST(TransportTest, ChooseBackendNamesWhatTheDialUses) {
  TempDir dir;
  std::string missing = dir.File("missing");
  // Names match regardless of case. Auto and an empty choice pick the helper when one is available
  // and fall back to builtin when the given path is missing. An explicit helper choice is accepted
  // without looking for the program.
  struct Case {
    std::string Choice, Helper, Want;
  } cases[] = {
      {"builtin", "", "builtin"},
      {"HELPER", missing, "helper"},  // no availability check: a missing helper fails in the dial
      {"", "", "helper"},
      {"AUTO", "", "helper"},
      {"auto", Quillgate, "helper"},
      {"auto", missing, "builtin"},
      {"openssl", "", "tunnel: TLS backend \"openssl\" is not built into this program; use auto, builtin or helper"},
      {"bogus", "", "tunnel: unknown TLS backend \"bogus\""},
  };
  for (const auto& c : cases) {
    auto got = vone::tunnel::ChooseBackend(c.Choice, c.Helper);
    // Either the chosen backend's name or the error text, so both outcomes compare as strings.
    EXPECT_EQ(got ? std::string(*got) : got.error().message(), c.Want) << c.Choice << " " << c.Helper;
  }
  // Every choice the window offers is one a dial can use.
  for (auto choice : vone::tunnel::BackendChoices) EXPECT_TRUE(vone::tunnel::ChooseBackend(choice, "")) << choice;
}

// Records a failure if stat fails and then returns zeroed fields.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(TransportTest, AutoWritesTheCarriedHelperOnceAndReplacesATamperedCopy) {
  TempDir dir;
  ::setenv("XDG_CACHE_HOME", dir.GetPath().c_str(), 1);
  const std::string copy = dir.File("dadurozire/quillgate");
  auto image = tools::quill_gate::Image();
  // The embedded image as a string, for a byte-for-byte comparison with the copy.
  const std::string want(reinterpret_cast<const char*>(image.data()), image.size());

  auto dial_once = [&] {
    TempDir sdir;
    auto srv = OpensslServer::Start(sdir);
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    // AUTO with no helper path makes the dial use the carried copy, writing it out when it is
    // absent or wrong.
    auto conn = DialTLS(rt::Context::background(), ParamsFor(**srv, "AUTO"));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ExpectCarries(**conn, **srv);
  };
  dial_once();
  ASSERT_EQ(testsupport::ReadFile(copy), want);
  auto first = StatOf(copy);
  // Both the copy and its directory must be 0700.
  EXPECT_EQ(first.st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(dir.File("dadurozire")).st_mode & 07777, 0700u);

  std::this_thread::sleep_for(20ms);  // a rewrite would show in the modification time
  dial_once();
  auto second = StatOf(copy);
  // Same inode and modification time means the second dial reused the copy without rewriting it.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // Half the image plus extra bytes, still executable; the next dial must notice the content
  // differs and write the full image back as 0700.
  testsupport::WriteFile(copy, want.substr(0, want.size() / 2) + "tampered", 0700);
  dial_once();
  EXPECT_EQ(testsupport::ReadFile(copy), want);
  EXPECT_EQ(StatOf(copy).st_mode & 07777, 0700u);
}

TEST(TransportTest, FindingTheHelper) {
  TempDir dir;
  ::setenv("XDG_CACHE_HOME", dir.File("cache").c_str(), 1);
  ASSERT_EQ(::mkdir(dir.File("bin").c_str(), 0700), 0);
  // A program on the search path with mode 0755, which the checks accept.
  testsupport::WriteFile(dir.File("bin/quillgate"), "#!/bin/false\n", 0755);
  // Programs this process, root in TUN mode, must not start: others can change them.
  ASSERT_EQ(::mkdir(dir.File("open").c_str(), 0755), 0);
  testsupport::WriteFile(dir.File("open/quillgate"), "#!/bin/false\n", 0777);
  // The explicit chmod sets 0777 even if the umask narrowed the mode at creation.
  ASSERT_EQ(::chmod(dir.File("open/quillgate").c_str(), 0777), 0);
  testsupport::WriteFile(dir.File("theirs"), "#!/bin/false\n", 0755);
  const bool root = ::geteuid() == 0;
  if (root) {
    // Only root can give a file to uid 65534, so the ownership case is added only when running as
    // root.
    ASSERT_EQ(::chown(dir.File("theirs").c_str(), 65534, 65534), 0);
  }
  const std::string others = "tunnel(helper): exec: \"" + dir.File("open/quillgate") + "\": writable by others";
  struct Case {
    std::string Name, Path, Env, Want;
  };
  // A given path is used or refused as it stands, with no fallback. Otherwise the first acceptable
  // entry on PATH wins, and world-writable ones are passed over. With neither, the carried copy in
  // the cache is returned.
  std::vector<Case> cases = {
      {"given path", Quillgate, "/nonexistent", Quillgate},
      {"given path missing", dir.File("nope"), "", "tunnel(helper): " + dir.File("nope") + " not found"},
      {"given path writable by others", dir.File("open/quillgate"), "", others},
      {"on the search path", "", "/nonexistent:" + dir.File("bin"), dir.File("bin/quillgate")},
      // Passed over there, as a companion library would be, for the next one.
      {"on the search path, writable by others", "", dir.File("open") + ":" + dir.File("bin"), dir.File("bin/quillgate")},
      {"the carried copy", "", "/nonexistent", dir.File("cache/dadurozire/quillgate")},
  };
  if (root)  // only root can give a file away
    cases.push_back({"given path of another user", dir.File("theirs"), "",
                     "tunnel(helper): exec: \"" + dir.File("theirs") +
                         "\": owned by uid 65534, neither root nor this user (uid 0)"});
  // PATH is saved here and restored after the loop, so later checks see the original search path.
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ::setenv("PATH", c.Env.c_str(), 1);
    auto got = vone::tunnel::FindHelper(c.Path);
    EXPECT_EQ(got ? (*got)->path() : got.error().message(), c.Want);
  }
  ::setenv("PATH", saved.c_str(), 1);

  // The dial refuses such a program before anything starts.
  auto conn = vone::tunnel::DialHelper(rt::Context::background(), [&] {
    vone::tunnel::DialParams p;
    p.HelperPath = dir.File("open/quillgate");
    return p;
  }());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), others);

}

TEST(TransportTest, WritingOutTheHelperFails) {
  TempDir dir;
  // An empty image leaves nothing to write out, reported as no helper for this platform.
  auto none = vone::tunnel::ExtractHelper({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "tunnel: no embedded helper for this platform");
  // A cache directory that is a file.
  testsupport::WriteFile(dir.File("file"), "x");
  ::setenv("XDG_CACHE_HOME", dir.File("file").c_str(), 1);
  // The cache location is a regular file, so creating dadurozire under it fails, and the message
  // names the mkdir.
  auto bad = vone::tunnel::ExtractEmbeddedHelper();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("tunnel: extract helper: mkdir " + dir.File("file/dadurozire")))
      << bad.error().message();
}

TEST(TransportTest, HelperKilledMidTransfer) {
  TempDir dir;
  auto srv = OpensslServer::Start(dir);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  auto conn = vone::tunnel::DialHelper(rt::Context::background(), ParamsFor(**srv, "helper", Quillgate));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto& c = **conn;
  ExpectCarries(c, **srv);
  // A reader is waiting for the gateway when the helper dies.
  rt::Result<size_t> got;
  // The read blocks on its own thread because the server sends nothing further.
  std::jthread reader([&] {
    uint8_t buf[64];
    got = c.read(rt::Bytes(buf, sizeof buf));
  });
  // Gives the read time to block before the kill.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(c.Pid(), SIGKILL), 0);
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(rt::is(got.error(), rt::ErrEOF)) << got.error().message();
  // Writes fail once the pipe is gone; none of it hangs or crashes.
  rt::Result<size_t> w;
  // Writes can still succeed for a while into the pipe before its closing shows. The loop tries up
  // to 50 times, 10ms apart, and stops at the first failure.
  for (int i = 0; i < 50 && (w = c.write("after")); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w.has_value());
  c.close();
}

}  // namespace
