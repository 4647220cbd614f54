// quillgate as a process between a pipe pair and openssl s_server speaking TLS 1.0 only.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/rt/net.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/rt/tls.hpp"
#include "tests/support/files.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/openssl_server.hpp"
#include "tests/support/root.hpp"
#include "tools/netlab/children.hpp"
#include "tools/quill-gate/image.hpp"

namespace {

using testsupport::OpensslServer;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The built quillgate binary, found under the build directory the build passes in as TW_BUILD_DIR.
const std::string Quillgate = std::string(TW_BUILD_DIR) + "/tools/quill-gate/quillgate";

std::string Header(uint32_t len) {
  // A four-byte length, least significant byte first: Header(6) is 06 00 00 00, so Msg("alpha\n")
  // is those four bytes followed by the six body bytes.
  return {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16), static_cast<char>(len >> 24)};
}
std::string Msg(std::string_view body) { return Header(static_cast<uint32_t>(body.size())) + std::string(body); }

// quillgate started with `args`; its standard error is recorded line by line.
struct Helper {
  testsupport::LogRecorder Err;
  std::unique_ptr<rt::Child> Proc;

  explicit Helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Quillgate};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::ChildOptions opts;
    opts.stderr_line = Err.Sink();
    auto c = rt::Child::start(argv, std::move(opts));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (c) Proc = std::move(*c);
  }

  // `n` bytes of its standard output, or what came before it ended.
  std::string Read(size_t n, std::chrono::milliseconds limit = 10s) {
    // Reads until `n` bytes have arrived or a read fails, e.g. at end of output or at the
    // deadline. The result is shrunk to what arrived, so a short string means the output ended
    // early.
    std::string out(n, '\0');
    Proc->set_read_deadline(rt::Clock::now() + limit);
    size_t got = 0;
    while (got < n) {
      auto r = Proc->read(rt::Bytes(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
      if (!r) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
  std::string ReadMsg() {
    std::string h = Read(4);
    // A short header means the output ended; "<end>" is the marker the tests compare against.
    if (h.size() < 4) return "<end>";
    // The top byte is widened to uint32_t before the 24-bit shift; shifted as an int, a value of
    // 128 or more would overflow.
    uint32_t len = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 | static_cast<uint8_t>(h[2]) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(h[3])) << 24;
    return Read(len);
  }
  void Send(std::string_view bytes) { ASSERT_TRUE(Proc->write(bytes).has_value()); }

  // Waits for the exit; afterwards Err holds every line it wrote.
  rt::ExitStatus Finish() {
    // Waits up to 15 seconds. If the wait fails, a default ExitStatus is returned and the EXPECT
    // has already reported the failure.
    auto st = Proc->wait(15s);
    EXPECT_TRUE(st.has_value()) << "quillgate still running";
    Proc.reset();  // reaps it and drains its standard error
    return st.value_or(rt::ExitStatus{});
  }
};

// The five bytes quillgate writes on its standard output once it is connected; Connect compares
// them byte for byte.
const std::string Hello("\x01\x00\x00\x00\x00", 5);

// openssl s_server and a quillgate connected to it (with `extra` after host and port), past
// the hello; null after a failure.
struct Session {
  TempDir Dir;
  std::unique_ptr<OpensslServer> Server;
  std::unique_ptr<Helper> Gate;
};
// Any failure is reported through ADD_FAILURE or an EXPECT before null is returned, so callers
// only need ASSERT_TRUE.
std::unique_ptr<Session> Connect(testsupport::OpensslServerOptions opts = {}, const std::vector<std::string>& extra = {}) {
  auto s = std::make_unique<Session>();
  auto srv = OpensslServer::Start(s->Dir, std::move(opts));
  if (!srv) {
    ADD_FAILURE() << srv.error().message();
    return nullptr;
  }
  s->Server = std::move(*srv);
  std::vector<std::string> args = {"127.0.0.1", s->Server->Port()};
  args.insert(args.end(), extra.begin(), extra.end());
  s->Gate = std::make_unique<Helper>(args);
  // Helper leaves Proc null when the start failed; its EXPECT has already said why.
  if (!s->Gate->Proc) return nullptr;
  // Only the hello is read here, so each test starts with nothing else pending on quillgate's
  // output.
  std::string hello = s->Gate->Read(5);
  if (hello != Hello) {
    ADD_FAILURE() << "no hello: " << rt::quote(hello);
    return nullptr;
  }
  return s;
}

TEST(QuillgateTest, CarriedImageIsTheBuiltProgram) {
  auto image = tools::quill_gate::Image();
  // The image carried in the program must equal the built binary byte for byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()), image.size()), testsupport::ReadFile(Quillgate));
}

TEST(QuillgateTest, RunsAsAChildWhereCpuAccountingFindsIt) {
  auto s = Connect();
  ASSERT_TRUE(s);
  // quillgate must be a direct child of the test process, and the name in /proc/<pid>/stat must be
  // quillgate's own.
  auto children = netlab::ChildPids(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), s->Gate->Proc->pid()), children.end());
  auto stat = testsupport::ReadFile("/proc/" + std::to_string(s->Gate->Proc->pid()) + "/stat");
  EXPECT_NE(stat.find("(quillgate)"), std::string::npos) << stat;
}

TEST(QuillgateTest, RelaysMessagesAndSendsTheGivenServerName) {
  struct Case {
    std::string Name;
    std::vector<std::string> Extra;
    bool SniSent;
  } cases[] = {
      {"host and port only", {}, false},
      {"empty name", {""}, false},
      {"host name", {"gateway.test"}, true},
      {"further arguments are ignored", {"gateway.test", "surplus"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The server always expects the name gateway.test; only quillgate's extra arguments change
    // between cases.
    auto s = Connect({.ServerName = "gateway.test"}, c.Extra);
    ASSERT_TRUE(s);
    auto& srv = s->Server;
    auto& h = *s->Gate;

    // Three framed messages in one write must reach the server as their bodies alone, in order.
    h.Send(Msg("alpha\n") + Msg("bravo\n") + Msg("charlie\n"));
    EXPECT_TRUE(srv->WaitOutput("alpha\nbravo\ncharlie\n")) << srv->Output();
    ASSERT_TRUE(srv->Send("pong\n").has_value());
    EXPECT_EQ(h.ReadMsg(), "pong\n");
    // The server logs the SNI name only when quillgate sends it, which an empty name or no name
    // must not do.
    EXPECT_EQ(srv->Output().find("Hostname in TLS extension: \"gateway.test\"") != std::string::npos, c.SniSent)
        << srv->Output();
    EXPECT_NE(srv->Output().find("CIPHER is AES128-SHA"), std::string::npos);

    // Closing quillgate's input is the normal way to end it: exit code 0 with exactly the two
    // lines "connected" and "closing".
    h.Proc->close_write();
    auto st = h.Finish();
    EXPECT_EQ(st.code, 0) << st.text();
    EXPECT_EQ(h.Err.Lines, (std::vector<std::string>{"quill-gate: connected 127.0.0.1:" + srv->Port(),
                                                     "quill-gate: closing"}));
  }
}

TEST(QuillgateTest, EndOfInputSendsWhatIsQueuedFirst) {
  // 0x100000 bytes (1048576) is the largest message accepted; the 0x100001 case below is one byte
  // over.
  const std::string big(0x100000, 'x');
  struct Case {
    std::string Name;
    std::string Input;
    std::string Seen;     // the server receives this, in order
    std::string NotSeen;  // and never this
  } cases[] = {
      {"three messages then end", Msg("one\n") + Msg("two\n") + Msg("three\n"), "one\ntwo\nthree\n", ""},
      {"largest message", Header(0x100000) + big + Msg("omega\n"), "xxxxomega\n", ""},
      {"oversized header", Msg("alpha\n") + Header(0x100001) + "zulu\n", "alpha\n", "zulu"},
      {"half message", Msg("alpha\n") + Header(10) + "zul", "alpha\n", "zul"},
      {"half header", Msg("alpha\n") + std::string("\x05\x00", 2), "alpha\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Connect();
    ASSERT_TRUE(s);
    auto& srv = s->Server;
    auto& h = *s->Gate;
    h.Send(c.Input);
    h.Proc->close_write();
    auto st = h.Finish();
    EXPECT_EQ(st.code, 0) << st.text();
    EXPECT_TRUE(h.Err.Has("quill-gate: closing")) << h.Err.All();
    // The output is cut to 2000 characters in the message, since the largest case puts a megabyte
    // in it.
    EXPECT_TRUE(srv->WaitOutput(c.Seen)) << srv->Output().substr(0, 2000);
    if (!c.NotSeen.empty()) {
      EXPECT_EQ(srv->Output().find(c.NotSeen), std::string::npos);
    }
  }
}

TEST(QuillgateTest, GatewayEndsTheConnection) {
  struct Case {
    std::string Name;
    std::function<void(OpensslServer&)> End;
    int Code;
  } cases[] = {
      {"close notification", [](OpensslServer& s) { ASSERT_TRUE(s.Shutdown().has_value()); }, 0},
      // OpenSSL reports a connection that ends without a close notification as a read of
      // zero bytes, which is an end like any other.
      {"killed without close notification", [](OpensslServer& s) { s.Kill(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto s = Connect();
    ASSERT_TRUE(s);
    auto& srv = s->Server;
    auto& h = *s->Gate;
    // Each case ends the server side with no input from quillgate; both must lead to exit code 0
    // and "closing" as the last line.
    c.End(*srv);
    // quillgate's output ends without a further message.
    EXPECT_EQ(h.ReadMsg(), "<end>");
    auto st = h.Finish();
    EXPECT_EQ(st.code, c.Code) << st.text();
    EXPECT_EQ(h.Err.Lines.back(), "quill-gate: closing") << h.Err.All();
  }
}

TEST(QuillgateTest, BrokenRecordFromTheGatewayEndsWithOne) {
  auto ck = rt::make_self_signed("gateway.test", {"gateway.test"}, rt::KeyType::RSA);
  ASSERT_TRUE(ck.has_value());
  rt::TlsOptions old;
  // TLS 1.0 with AES128-SHA only; security level 0 lets the server use this old protocol and
  // suite.
  old.min_version = old.max_version = rt::TLS1_0;
  old.cipher_list = "AES128-SHA";
  old.security_level = 0;
  auto cfg = rt::TlsServerConfig::from_pem(*ck, old);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string port = (*ln)->address().substr(10);
  std::unique_ptr<rt::TlsStream> conn;
  std::jthread server([&] {
    auto c = (*ln)->accept();
    if (!c) return;
    auto t = rt::TlsStream::server(rt::Context::background(), std::move(*c), *cfg, 10s);
    if (!t) return;
    // An application-data record whose content cannot be decrypted.
    const char junk[] = "\x17\x03\x01\x00\x20" "abcdefghijklmnopqrstuvwxyz012345";
    (void)!::send((*t)->fd(), junk, sizeof junk - 1, MSG_NOSIGNAL);
    // The stream moves into `conn`, which outlives the thread, so the connection stays open after
    // the thread returns.
    conn = std::move(*t);
  });
  // The listener already exists, so quillgate's connect can succeed before the thread reaches
  // accept.
  Helper h({"127.0.0.1", port});
  // The hello comes only after the handshake, so the broken record arrives once quillgate is
  // connected.
  ASSERT_EQ(h.Read(5), Hello);
  EXPECT_EQ(h.ReadMsg(), "<end>");
  auto st = h.Finish();
  // Unlike a close from the gateway, a record that cannot be decrypted ends quillgate with exit
  // code 1, still after "connected" and "closing".
  EXPECT_EQ(st.code, 1) << st.text();
  EXPECT_EQ(h.Err.Lines, (std::vector<std::string>{"quill-gate: connected 127.0.0.1:" + port, "quill-gate: closing"}));
  server.join();
}

TEST(QuillgateTest, FailuresBeforeTheHelloSayWhy) {
  // Nothing listens on a port that was just released.
  auto gone = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(gone.has_value());
  std::string closed_port = (*gone)->address().substr(10);
  // Destroying the listener releases the port it held.
  gone->reset();
  // A peer that accepts and hangs up at once.
  auto rude = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(rude.has_value());
  std::string rude_port = (*rude)->address().substr(10);
  // Accepts connections and drops each at once. The explicit close at the end of the test makes
  // accept fail, so the thread returns before the jthread joins it.
  std::jthread hangup([&] {
    for (;;) {
      auto c = (*rude)->accept();
      if (!c) return;
    }
  });
  TempDir dir;
  // This server offers only AES256-SHA, so it shares no suite with quillgate's AES128-SHA.
  auto other = OpensslServer::Start(dir, {.Ciphers = "AES256-SHA", .ServerName = {}});
  ASSERT_TRUE(other.has_value()) << other.error().message();

  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    int Code;
    std::string Line;
  } cases[] = {
      {"no arguments", {}, 2, "usage: " + Quillgate + " <host> <port> [sni]"},
      {"host only", {"127.0.0.1"}, 2, "usage: " + Quillgate + " <host> <port> [sni]"},
      {"unknown service", {"127.0.0.1", "no-such-service"}, 1, "resolve failed"},
      {"nothing listening", {"127.0.0.1", closed_port}, 1, "connect failed"},
      {"not a TLS peer", {"127.0.0.1", rude_port}, 1, "SSL_connect failed"},
      {"no shared cipher suite", {"127.0.0.1", (*other)->Port()}, 1, "SSL_connect failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Helper h(c.Args);
    // No hello may come before any of these failures.
    EXPECT_EQ(h.Read(5), "");
    auto st = h.Finish();
    EXPECT_EQ(st.code, c.Code) << st.text();
    // Exactly one line on standard error, naming the step that failed.
    EXPECT_EQ(h.Err.Lines, std::vector<std::string>{c.Line});
  }
  (*rude)->close();
}

// Starts quillgate in a mount namespace of its own in which /etc/hosts is `hosts`, with a
// pipe as its standard output and `err_path` as its standard error.
pid_t StartWithHosts(const std::string& hosts, const std::vector<std::string>& args, int out_fd, const std::string& err_path) {
  // argv and the pointers into it are built before fork; the child only uses them, and argv lives
  // until exec replaces the process.
  std::vector<std::string> argv = {Quillgate};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Opened with O_CLOEXEC; dup2 onto descriptor 2 in the child gives a copy without that flag, so
  // quillgate keeps its standard error.
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: this is a copy of a threaded process.
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Standard input from /dev/null is at its end at once, which makes quillgate close after the
    // hello.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The new mount namespace is made recursively private first, so the bind mount over /etc/hosts
    // stays in the child's namespace. Exit code 120 marks a failed setup and 121 a failed exec,
    // apart from quillgate's own 0, 1 and 2.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(120);
    ::execv(cargv[0], cargv.data());
    ::_exit(121);
  }
  ::close(err_fd);
  return pid;
}

TEST(QuillgateTest, MovesOnWhenTheFirstAddressRefuses) {
  // unshare and mount need root.
  TW_SKIP_UNLESS_ROOT();
  TempDir dir;
  auto srv = OpensslServer::Start(dir);
  ASSERT_TRUE(srv.has_value()) << srv.error().message();
  // IPv6 loopback sorts first; nothing listens there, the server is on 127.0.0.1 only.
  testsupport::WriteFile(dir.File("hosts"), "::1 twohomes.test\n127.0.0.1 twohomes.test\n", 0644);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The child gets the pipe's write end as its standard output; the parent closes its own copy so
  // the read end sees end of file once the child exits.
  pid_t pid = StartWithHosts(dir.File("hosts"), {"twohomes.test", (*srv)->Port()}, p[1], dir.File("err"));
  ::close(p[1]);
  ASSERT_GT(pid, 0);
  // The hello, then end of input (/dev/null) ends it.
  std::string got;
  // Up to 200 polls of 100 ms (20 seconds) for the five hello bytes; end of file or a read error
  // stops the loop early.
  for (int i = 0; i < 200 && got.size() < 5; i++) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  pid_t done = 0;
  // Up to 200 checks 50 ms apart (10 seconds) without blocking, then SIGKILL and a blocking wait
  // so the child is always reaped.
  for (int i = 0; i < 200 && done == 0; i++) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(50ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(got, Hello);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The connected line names the host as given, not the address that answered.
  EXPECT_EQ(testsupport::ReadFile(dir.File("err")),
            "quill-gate: connected twohomes.test:" + (*srv)->Port() + "\nquill-gate: closing\n");
}

}  // namespace
