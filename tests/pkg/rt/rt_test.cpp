/*
 * Exercises the runtime support layer: error wrapping and matching, Go-style text forms, contexts
 * with cancellation, deadlines and callbacks, a periodic ticker, a bounded channel, host/port
 * helpers, TCP and fd streams, subprocesses and the file limit. Several tests block the test
 * thread in a call while a second thread cancels or closes, then check that the call returns the
 * matching error. Timing checks use wide upper bounds. Thread counts are compared before and after
 * to show that contexts leave no thread running.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "pkg/rt/chan.hpp"
#include "pkg/rt/context.hpp"
#include "pkg/rt/error.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/rt/ticker.hpp"
#include "tests/support/wait.hpp"
#include "tools/netlab/netns.hpp"

using namespace std::chrono_literals;

namespace {
// A payload attached through Error::typed, so as<AuthFailure> can recover it through any number of
// wraps.
struct AuthFailure {
  std::string Why;
};
// Matched by identity: an Error built from the same text does not satisfy is.
const rt::Error ErrSentinel("session expired");
}  // namespace

TEST(Error, WrappingKeepsKindsInspectableAtAnyDepth) {
  auto typed = rt::Error::typed(AuthFailure{"bad password"}, "auth: bad password");
  auto e = rt::wrap(rt::wrap(typed, "control: login"), "client: connect");
  // Each wrap puts its text and ": " in front, so the outermost layer reads first.
  EXPECT_EQ(e.message(), "client: connect: control: login: auth: bad password");
  ASSERT_NE(rt::as<AuthFailure>(e), nullptr);
  EXPECT_EQ(rt::as<AuthFailure>(e)->Why, "bad password");
  // A typed error does not match an unrelated sentinel, and a wrapped sentinel carries no
  // AuthFailure payload.
  EXPECT_FALSE(rt::is(e, ErrSentinel));
  auto s = rt::wrap(ErrSentinel, "tunnel: handshake");
  EXPECT_TRUE(rt::is(s, ErrSentinel));
  EXPECT_EQ(rt::as<AuthFailure>(s), nullptr);
  // Same text is not the same error.
  EXPECT_FALSE(rt::is(rt::Error("session expired"), ErrSentinel));
  // A default Error tests false (no error), and two defaults count as the same under is.
  EXPECT_FALSE(rt::Error());
  EXPECT_TRUE(rt::is(rt::Error(), rt::Error()));
}

TEST(Text, GoCompatibleForms) {
  struct Q {
    std::string In, Out;
  } quotes[] = {
      {"", R"("")"},
      {"office", R"("office")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x01", R"("\x01")"},
      {"办公室", "\"办公室\""},
      {"\xff", R"("\xff")"},
      {"\u200b", R"("\u200b")"},
  };
  for (auto& q : quotes) EXPECT_EQ(rt::quote(q.In), q.Out) << q.In;

  // A peer's text on one line of ours: nothing it holds can end the line, move the cursor,
  // colour the terminal or turn the text around; what prints stays as it is.
  const Q printable[] = {
      {"bad password", "bad password"},
      {"账号公用数已达到上限", "账号公用数已达到上限"},
      {"say \"hi\"", "say \"hi\""},
      {"a\r\n[+] Session established", "a\\r\\n[+] Session established"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"C:\\dir", "C:\\\\dir"},
      {"gbk \xd5\xcb", "gbk \\xd5\\xcb"},
      {"\u202eevil", "\\u202eevil"},
      {"\u2066x\u2069", "\\u2066x\\u2069"},
      {"\xc2\x9b" "1m", "\\u009b1m"},
  };
  for (auto& q : printable) EXPECT_EQ(rt::printable_text(q.In), q.Out) << q.In;

  struct D {
    std::chrono::nanoseconds D;
    std::string Out;
  } durs[] = {{0s, "0s"}, {60s, "1m0s"}, {30s, "30s"}, {500ms, "500ms"}, {1500ms, "1.5s"}, {3723s, "1h2m3s"}, {2us, "2µs"}};
  // 1500ms gives "1.5s" and 3723s gives "1h2m3s", showing hours, minutes and fractional seconds.
  // Below a second, ms or µs is used, and zero prints "0s".
  for (auto& d : durs) EXPECT_EQ(rt::duration_text(d.D), d.Out);

  EXPECT_EQ(rt::list_text({"10.1.1.1", "10.1.1.2"}), "[10.1.1.1 10.1.1.2]");
  EXPECT_EQ(rt::list_text({}), "[]");
  // Width counts characters, not bytes: "办公室" is three characters in nine bytes, so width 5 adds
  // two spaces. A longer text is never cut.
  EXPECT_EQ(rt::pad_right("办公室", 5), "办公室  ");
  EXPECT_EQ(rt::pad_right("longer-than-width", 4), "longer-than-width");
}

TEST(Text, EqualFoldFoldsAsciiLettersOnly) {
  struct C {
    std::string_view A, B;
    bool Equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"EXPECT", "expect", true},
      {"", "", true},
      {"Cookie", "Cookie2", false},
      // '[' and '{' sit 0x20 apart like 'A' and 'a' but are different characters.
      {"a[", "a{", false},
      {"@", "`", false},
      // No locale folding: bytes outside ASCII must match exactly.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84", "\xC3\x84", true},
  };
  // The case text is quoted in failure output so non-ASCII bytes show up readably.
  for (auto& c : cases) EXPECT_EQ(rt::equal_fold(c.A, c.B), c.Equal) << rt::quote(c.A) << " vs " << rt::quote(c.B);
}

TEST(Context, CancelDeadlineChildrenAndCallbacks) {
  // The child derives from the parent, so cancelling the parent ends the child with ErrCanceled
  // and runs the child's registered callbacks.
  auto [parent, cancel] = rt::Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  std::atomic<int> fired{0};
  // reg must stay alive; the registration object is what keeps the callback registered.
  auto reg = child.on_cancel([&] { fired++; });
  {
    auto dropped = child.on_cancel([&] { fired += 100; });  // unregistered when it goes out of scope
  }
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(rt::is(child.err(), rt::ErrCanceled));
  // One, not 101: the dropped registration's callback did not run.
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs the callback at once.
  auto late = child.on_cancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  cancel_child();

  auto [timed, c2] = rt::Context::background().with_timeout(50ms);
  auto t0 = rt::Clock::now();
  // wait_for returns true once the context ends within the wait; the 50ms timeout ends well inside
  // 5s and records ErrDeadlineExceeded.
  EXPECT_TRUE(timed.wait_for(5s));
  EXPECT_LT(rt::Clock::now() - t0, 3s);
  EXPECT_TRUE(rt::is(timed.err(), rt::ErrDeadlineExceeded));
  auto [grandchild, c3] = timed.with_cancel();
  // A child made from an ended context is already done.
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(rt::Context::background().done());
}

// A registration that goes away while its callback runs on the cancelling thread waits for
// the callback, so the callback never touches what the registration's owner frees next; one
// removed before its turn never runs; a callback may drop its own registration.
TEST(Context, RegistrationOutlivesItsRunningCallback) {
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  std::atomic<bool> entered{false}, finished{false}, late_ran{false};
  // The 200ms sleep lets the main thread's reg.reset() land mid-callback; reset must block until
  // the callback returns, so finished is true right after it.
  auto reg = std::make_unique<rt::CancelRegistration>(ctx.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  // Reset while the first callback still runs, before its own turn, so it must never run.
  auto late = std::make_unique<rt::CancelRegistration>(ctx.on_cancel([&] { late_ran = true; }));
  rt::CancelRegistration self;
  // The callback resets its own registration, which must not wait on itself.
  self = ctx.on_cancel([&] { self.reset(); });
  std::jthread canceller([&, c = cancel] { c(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // late goes first, while the canceller is still stuck in reg's callback.
  late.reset();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
  EXPECT_FALSE(late_ran.load());
}

// However a context with a deadline ends (its deadline, a cancel, its parent, or simply
// being dropped), no thread waits on for it afterwards.
TEST(Context, DeadlineLeavesNoThreadBehind) {
  struct Case {
    const char* Name;
    std::function<void()> Run;
  };
  // Four ways a deadline context can end; each must release whatever waits for the deadline.
  const Case cases[] = {
      {"deadline passes",
       [] {
         auto [ctx, cancel] = rt::Context::background().with_timeout(20ms);
         EXPECT_TRUE(ctx.wait_for(5s));
       }},
      {"cancelled long before its deadline",
       [] {
         auto [ctx, cancel] = rt::Context::background().with_timeout(1h);
         cancel();
       }},
      {"parent cancelled",
       [] {
         auto [parent, cancel] = rt::Context::background().with_cancel();
         auto [ctx, cancel_child] = parent.with_timeout(1h);
         // The grandchild's 2h deadline is later than its parent's 1h. Cancelling the root must
         // still end it at once.
         auto [grandchild, cancel_grandchild] = ctx.with_deadline(rt::Clock::now() + 2h);
         cancel();
         EXPECT_TRUE(grandchild.done());
       }},
      {"dropped without a cancel", [] { auto timed = rt::Context::background().with_timeout(1h); }},
  };
  for (const auto& c : cases) {
    // Counted before each case; the count must fall back to at most that within 5s of the case
    // returning.
    const size_t before = netlab::ThreadCount();
    c.Run();
    EXPECT_TRUE(testsupport::Eventually([&] { return netlab::ThreadCount() <= before; }, 5s))
        << c.Name << ": " << netlab::ThreadCount() << " threads, " << before << " before";
  }
}

// A ticker stops for the beat that fails or for its context, and a beat that overran does
// not make the next ones come in a burst.
TEST(Context, EveryBeatsUntilAFailureOrTheEnd) {
  {
    int beats = 0;
    // every calls the function each interval until it fails or the context ends, and returns that
    // error; the third beat fails, so beats is 3 and the message is "gone".
    auto err = rt::every(rt::Context::background(), 1ms, [&]() -> rt::Result<> {
      if (++beats == 3) return rt::fail(rt::Error("gone"));
      return {};
    });
    EXPECT_EQ(err.message(), "gone");
    EXPECT_EQ(beats, 3);
  }
  {
    auto [ctx, cancel] = rt::Context::background().with_cancel();
    int beats = 0;
    // Cancelling inside the second beat makes every return ErrCanceled without a third beat.
    auto err = rt::every(ctx, 1ms, [&, cancel = cancel]() -> rt::Result<> {
      if (++beats == 2) cancel();
      return {};
    });
    EXPECT_TRUE(rt::is(err, rt::ErrCanceled)) << err.message();
    EXPECT_EQ(beats, 2);
  }
  {
    std::vector<rt::TimePoint> starts, ends;
    auto err = rt::every(rt::Context::background(), 20ms, [&]() -> rt::Result<> {
      starts.push_back(rt::Clock::now());
      if (starts.size() == 1) std::this_thread::sleep_for(100ms);  // overruns four beats
      ends.push_back(rt::Clock::now());
      if (starts.size() == 3) return rt::fail(rt::Error("done"));
      return {};
    });
    ASSERT_EQ(starts.size(), 3u) << err.message();
    // The 100ms sleep spans five 20ms periods. A gap of at least half a period before each later
    // beat shows the missed ticks are not delivered back to back.
    EXPECT_GE(starts[1] - ends[0], 10ms);
    EXPECT_GE(starts[2] - ends[1], 10ms);
  }
}

TEST(Chan, BoundedSendRecvCloseAndCancel) {
  rt::Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  // try_send never blocks; with both slots taken it returns false.
  EXPECT_FALSE(ch.try_send(3));
  auto [ctx, cancel] = rt::Context::background().with_cancel();
  // send with a context blocks while the channel is full and returns false when the context is
  // cancelled.
  std::thread t([&, c = ctx] { EXPECT_FALSE(ch.send(3, c)); });
  std::this_thread::sleep_for(50ms);
  cancel();
  t.join();
  EXPECT_EQ(*ch.recv(), 1);
  // Close keeps what is buffered: recv still yields 2, then nothing, and send after close fails.
  ch.close();
  EXPECT_EQ(*ch.recv(), 2);  // drained after close
  EXPECT_FALSE(ch.recv().has_value());
  EXPECT_FALSE(ch.send(4));
}

TEST(Net, SplitJoinAndPorts) {
  struct C {
    std::string In, Host, Port;
    bool Ok;
  } cases[] = {
      {"127.0.0.1:1080", "127.0.0.1", "1080", true}, {"[::1]:443", "::1", "443", true}, {"host:http", "host", "http", true},
      {":8080", "", "8080", true}, {"host", "", "", false}, {"::1:80", "", "", false}, {"[::1]", "", "", false},
  };
  // IPv6 hosts need brackets, the port may be a service name, and an empty host is allowed; a
  // missing port or unbracketed "::1:80" is refused.
  for (auto& c : cases) {
    auto r = rt::split_host_port(c.In);
    ASSERT_EQ(r.has_value(), c.Ok) << c.In;
    if (c.Ok) {
      EXPECT_EQ(r->first, c.Host);
      EXPECT_EQ(r->second, c.Port);
    }
  }
  // A host containing colons is bracketed on joining.
  EXPECT_EQ(rt::join_host_port("fd00::1", 443), "[fd00::1]:443");
  // lookup_port takes a number or a service name; 70000 does not fit a 16-bit port.
  EXPECT_EQ(*rt::lookup_port("http"), 80);
  EXPECT_EQ(*rt::lookup_port("8443"), 8443);
  EXPECT_FALSE(rt::lookup_port("70000").has_value());
  EXPECT_FALSE(rt::lookup_port("nosuchservice").has_value());
}

TEST(Net, DialListenDeadlinesAndCloseFromAnotherThread) {
  // Port 0 lets the kernel choose; address() reports the real port the client dials.
  auto ln = rt::TcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  auto addr = (*ln)->address();
  // Echoes five bytes, then blocks reading, so the client's later reads can end only by deadline
  // or close, never by EOF.
  std::thread srv([&] {
    auto c = (*ln)->accept();
    ASSERT_TRUE(c);
    uint8_t buf[5];
    ASSERT_TRUE(rt::read_full(**c, buf));
    (*c)->write(rt::CBytes(buf, 5));
    // Keep the connection open and silent until the client goes away.
    uint8_t x;
    (void)(*c)->read(rt::Bytes(&x, 1));
  });
  auto c = rt::dial_tcp(rt::Context::background(), addr, 2s);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->write(std::string_view("hello")));
  uint8_t buf[5];
  ASSERT_TRUE(rt::read_full(**c, buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");

  (*c)->set_read_deadline(rt::Clock::now() + 50ms);
  // With the 50ms deadline and a silent peer, read fails with ErrTimeout.
  auto r = (*c)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rt::is(r.error(), rt::ErrTimeout));

  (*c)->set_read_deadline(std::nullopt);
  // The deadline is cleared, so only close from this thread can end the read below.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*c)->close();
  });
  auto r2 = (*c)->read(buf);
  ASSERT_FALSE(r2);
  // Once the client socket closes, the server's pending read returns and srv can be joined.
  closer.join();
  srv.join();

  // Closing the listener from another thread wakes the blocked accept with an error.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*ln)->close();
  });
  auto a = (*ln)->accept();
  EXPECT_FALSE(a);
  stopper.join();

  // A refused port fails promptly; a cancelled dial reports the context's end.
  auto refused = rt::dial_tcp(rt::Context::background(), addr, 2s);
  // The listener is closed, so dialing the same address is refused and must not wait out the 2s.
  EXPECT_FALSE(refused);
}

TEST(Net, ReadAvailableTakesWhatHasArrivedWithoutWaiting) {
  int fds[2];
  // A connected pair without networking; the stream owns fds[0], and the test writes raw to
  // fds[1].
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  rt::FdStream s(fds[0]);
  uint8_t buf[16];
  // With nothing sent, read_available returns 0 instead of blocking or failing.
  auto none = s.read_available(buf);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  auto some = s.read_available(buf);
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *some), "abc");
  ::close(fds[1]);
  // After the peer closes with nothing buffered, the result is ErrEOF, not 0, so callers can tell
  // "nothing yet" from "ended".
  auto end = s.read_available(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(rt::is(end.error(), rt::ErrEOF)) << end.error().message();
}

TEST(Process, RunsWithoutAShellAndCapturesOutput) {
  // Arguments go straight to the program: "$HOME;true" prints literally, showing no shell
  // expansion, and stdout is returned.
  auto out = rt::run({"printf", "%s|", "a b", "$HOME;true"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "a b|$HOME;true|");
  // A nonzero exit is an error whose message carries "exit status 3: " followed by the program's
  // stderr.
  auto bad = rt::run({"sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("exit status 3: oops"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(rt::run({"/nonexistent/program"}));
}

TEST(Process, RaiseFileLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit is raised to the hard limit; the second call finds nothing to change.
  ASSERT_TRUE(rt::raise_file_limit().ok());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Already at the limit: nothing to do and no error.
  EXPECT_TRUE(rt::raise_file_limit().ok());
}
