// The helper transport's side of the pipes, against stand-in helpers that misbehave in the
// ways a broken or killed helper can: wrong hellos, garbage and half messages, silence.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/rt/text.hpp"
#include "tests/support/files.hpp"
#include "tests/vone/tunnel/transport_support.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/wait.hpp"
#include "vone/tunnel/helper_conn.hpp"

namespace {

using vonetest::ReadSome;

using namespace std::chrono_literals;
using testsupport::TempDir;
using vone::tunnel::DialHelper;
using vone::tunnel::DialParams;

// A stand-in helper: Python with msg(bytes) to send one message, recv() to take one (None
// at the end of input). It records its arguments and PID next to itself (named in the
// script: it is started through its open descriptor, so its own path is no guide).
std::string StandIn(const TempDir& dir, const std::string& body) {
  std::string path = dir.File("helper");
  // Messages are a 4-byte little-endian length followed by that many bytes. raw writes bytes
  // without framing, so a case can send broken lengths. The args file holds the arguments joined
  // by newlines, and mode 0700 lets the script run.
  testsupport::WriteFile(path,
                         "#!/usr/bin/python3\n"
                         "import os, struct, sys, time\n"
                         "here = " + rt::quote(dir.GetPath()) + "\n"
                         "open(os.path.join(here, 'args'), 'w').write('\\n'.join(sys.argv[1:]))\n"
                         "open(os.path.join(here, 'pid'), 'w').write(str(os.getpid()))\n"
                         "out, inp = sys.stdout.buffer, sys.stdin.buffer\n"
                         "def raw(b):\n"
                         "    out.write(b); out.flush()\n"
                         "def msg(b):\n"
                         "    raw(struct.pack('<I', len(b)) + b)\n"
                         "def recv():\n"
                         "    h = inp.read(4)\n"
                         "    if len(h) < 4: return None\n"
                         "    return inp.read(struct.unpack('<I', h)[0])\n" +
                             body + "\n",
                         0700);
  return path;
}

// The leading 0 makes an empty pid file read as 0, which Gone never counts as gone, so a helper
// that failed to record its PID fails the check.
pid_t RecordedPid(const TempDir& dir) { return static_cast<pid_t>(std::stol("0" + testsupport::ReadFile(dir.File("pid")))); }

// Signal 0 only probes for the process, and ESRCH means none exists. A killed but unreaped child
// still answers, so passing requires the helper to have been reaped.
bool Gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

DialParams Params(const std::string& helper, const std::string& address = "gateway.test:443") {
  DialParams p;
  p.Gateway = *gateway::Parse(address, gateway::PortRule::Required);
  p.ServerName = "gateway.test";
  p.Backend = "helper";
  p.HelperPath = helper;
  return p;
}

TEST(HelperTransportTest, BadHellosFailTheDialAndEndTheHelper) {
  // The hello is one message holding a single status byte, 0 meaning success. With status 2 or a
  // two-byte hello the helper sleeps on, so the dial itself must end it for Gone to pass. An exit
  // before any byte gives EOF, and a partial length gives unexpected EOF.
  struct Case {
    std::string Name;
    std::string Body;
    std::string Error;
  } cases[] = {
      {"status byte 2", "raw(struct.pack('<IB', 1, 2)); time.sleep(30)", "tunnel(helper): status 2"},
      {"hello of two bytes", "msg(b'\\0\\0'); time.sleep(30)", "tunnel(helper): bad hello length 2"},
      {"exits before the hello", "sys.stderr.write('connect failed\\n'); sys.exit(1)", "tunnel(helper): no hello: EOF"},
      {"half a length", "raw(b'\\x01\\x00'); sys.exit(1)", "tunnel(helper): no hello: unexpected EOF"},
      {"length without the byte", "raw(struct.pack('<I', 1)); sys.exit(1)", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    testsupport::LogRecorder log;
    auto p = Params(StandIn(dir, c.Body));
    p.HelperLog = log.Sink();
    auto conn = DialHelper(rt::Context::background(), p);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.Error);
    // Every failed dial must end and reap the helper, not only drop its pipes.
    EXPECT_TRUE(Gone(RecordedPid(dir)));
  }
}

TEST(HelperTransportTest, HelloWaitEndsWithItsLimitOrTheContext) {
  TempDir dir;
  std::string helper = StandIn(dir, "time.sleep(30)");
  {
    auto child = rt::Child::start({helper});
    ASSERT_TRUE(child.has_value());
    // A fixed 300ms limit under a context that never ends isolates the limit.
    auto err = vone::tunnel::AwaitHelperHello(rt::Context::background(), **child, 300ms);
    EXPECT_EQ(err.message(), "tunnel(helper): timed out waiting for the helper to connect");
  }
  // Long enough for the stand-in to have started and recorded its PID.
  auto [ctx, cancel] = rt::Context::background().with_timeout(2s);
  // The dial is bounded by the context's 2s deadline, and the error still matches
  // rt::ErrDeadlineExceeded through any wrapping.
  auto conn = DialHelper(ctx, Params(helper));
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(rt::is(conn.error(), rt::ErrDeadlineExceeded)) << conn.error().message();
  EXPECT_TRUE(Gone(RecordedPid(dir)));
  cancel();
}

TEST(HelperTransportTest, ServerNameGoesAsThirdArgumentOnlyWhenAHostName) {
  // Arguments are host, port and, only for a host name, the server name. A server name that is an
  // IP literal, or empty, is dropped, and an IPv6 address appears without brackets.
  struct Case {
    std::string Address, ServerName, Args;
  } cases[] = {
      {"gateway.test:443", "gateway.test", "gateway.test\n443\ngateway.test"},
      {"198.18.0.1:8443", "198.18.0.1", "198.18.0.1\n8443"},
      {"198.18.0.1:8443", "", "198.18.0.1\n8443"},
      {"[2001:db8::1]:443", "2001:db8::1", "2001:db8::1\n443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address + " " + c.ServerName);
    TempDir dir;
    // Sends a success hello, then waits on input, so it stays alive while its arguments are
    // checked.
    auto p = Params(StandIn(dir, "msg(b'\\0'); recv()"), c.Address);
    p.ServerName = c.ServerName;
    auto conn = DialHelper(rt::Context::background(), p);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ(testsupport::ReadFile(dir.File("args")), c.Args);
  }
}

TEST(HelperTransportTest, WhatTheHelperSendsAfterTheHello) {
  // After the hello, messages join into one byte stream, and the empty message adds nothing.
  // 0x100001 = 1048577 is one past the message limit and fails only after ok was delivered. An end
  // between messages is plain EOF; an end inside a length or body is unexpected EOF.
  struct Case {
    std::string Name;
    std::string Body;
    std::string Data;   // read before the end
    std::string Error;  // how reading ends
  } cases[] = {
      {"messages read as one stream", "msg(b'ab'); msg(b''); msg(b'cde'); sys.exit(0)", "abcde", "EOF"},
      {"implausible length", "msg(b'ok'); raw(struct.pack('<I', 0x100001)); time.sleep(30)", "ok",
       "tunnel(helper): implausible message length 1048577"},
      {"half a message, then gone", "raw(struct.pack('<I', 10) + b'abc'); sys.exit(0)", "", "unexpected EOF"},
      {"half a length, then gone", "msg(b'ok'); raw(b'\\xff\\xff'); sys.exit(0)", "ok", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // Each case body runs after a success hello.
    auto conn = DialHelper(rt::Context::background(), Params(StandIn(dir, "msg(b'\\0')\n" + c.Body)));
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    std::string got;
    rt::Error end;
    // Bounded, so reads that keep succeeding cannot loop forever.
    for (int i = 0; i < 100; i++) {
      uint8_t buf[2];  // smaller than the messages: the rest stays pending for the next read
      auto n = (*conn)->read(rt::Bytes(buf, sizeof buf));
      if (!n) {
        end = n.error();
        break;
      }
      // A read of 0 bytes would mean an empty message surfaced as a read instead of being skipped.
      EXPECT_GT(*n, 0u);
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, c.Data);
    EXPECT_EQ(end.message(), c.Error);
  }
}

// Echoes every message back as it came.
const char* const Echo = "msg(b'\\0')\nwhile True:\n    m = recv()\n    if m is None: break\n    msg(m)";

TEST(HelperTransportTest, WritesAreWholeMessagesUpToTheLimit) {
  TempDir dir;
  auto conn = DialHelper(rt::Context::background(), Params(StandIn(dir, Echo)));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto& c = **conn;
  // One byte over MaxHelperMessage, reported as 1048577.
  std::string big(vone::tunnel::MaxHelperMessage + 1, 'x');
  auto w = c.write(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "tunnel(helper): message too large (1048577)");
  // Nothing of the refused message went out, and the limit itself passes.
  big.pop_back();
  ASSERT_TRUE(c.write(big).has_value());
  ASSERT_TRUE(c.write("end").has_value());
  // The echo returns exactly the accepted bytes, so any piece of the refused message would show up
  // first.
  EXPECT_EQ(ReadSome(c, big.size() + 3), big + "end");

  pid_t pid = c.Pid();
  // The second close must be harmless; by then the helper is already reaped.
  c.close();
  c.close();
  EXPECT_TRUE(Gone(pid));
  uint8_t b;
  auto r = c.read(rt::Bytes(&b, 1));
  // After close, reads report EOF while writes fail with the closed-pipe error.
  EXPECT_TRUE(!r && rt::is(r.error(), rt::ErrEOF));
  auto after = c.write("x");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "io: read/write on closed pipe");
}

TEST(HelperTransportTest, DeadlinesEndTheConnection) {
  TempDir dir;
  std::string helper = StandIn(dir, Echo);
  {
    // A deadline already past acts at once: the helper is killed before set_deadline returns, and
    // writes then fail.
    SCOPED_TRACE("a deadline already past closes at once");
    auto conn = DialHelper(rt::Context::background(), Params(helper));
    ASSERT_TRUE(conn.has_value());
    pid_t pid = (*conn)->Pid();
    (*conn)->set_deadline(rt::Clock::now() - 1s);
    EXPECT_TRUE(Gone(pid));
    EXPECT_FALSE((*conn)->write("x").has_value());
  }
  {
    SCOPED_TRACE("a blocked read ends when the deadline passes");
    auto conn = DialHelper(rt::Context::background(), Params(helper));
    ASSERT_TRUE(conn.has_value());
    pid_t pid = (*conn)->Pid();
    (*conn)->set_read_deadline(rt::Clock::now() + 200ms);
    uint8_t b;
    EXPECT_FALSE((*conn)->read(rt::Bytes(&b, 1)).has_value());
    // The read wakes when the pipes close; the timer then reaps the helper.
    EXPECT_TRUE(testsupport::Eventually([&] { return Gone(pid); }));
  }
  {
    // Each call replaces the earlier deadline and nullopt removes it, so neither earlier timer
    // fires during the 400ms wait.
    SCOPED_TRACE("only the last deadline counts, and none clears it");
    auto conn = DialHelper(rt::Context::background(), Params(helper));
    ASSERT_TRUE(conn.has_value());
    (*conn)->set_deadline(rt::Clock::now() + 100ms);
    (*conn)->set_deadline(rt::Clock::now() + 150ms);
    (*conn)->set_deadline(std::nullopt);
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE((*conn)->write("still here").has_value());
    EXPECT_EQ(ReadSome(**conn, 10), "still here");
  }
}

}  // namespace
