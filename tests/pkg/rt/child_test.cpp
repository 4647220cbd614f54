#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <thread>

#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"

using namespace std::chrono_literals;

namespace {

std::string ReadAll(rt::Stream& s) {
  std::string out;
  char buf[256];
  for (int i = 0; i < 1000; i++) {
    auto n = s.read(rt::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n) {
      if (!rt::is(n.error(), rt::ErrEOF)) out += "<" + n.error().message() + ">";
      break;
    }
    out.append(buf, *n);
  }
  return out;
}

std::string ReadSome(rt::Stream& s) {
  char buf[256];
  auto n = s.read(rt::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  if (!n) return "<" + n.error().message() + ">";
  return std::string(buf, *n);
}

// True while a process with this PID exists, zombies included.
bool Exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

TEST(Child, StreamsThroughStandardInputAndOutput) {
  auto c = rt::Child::start({"cat"});
  ASSERT_TRUE(c) << c.error().message();
  auto& cat = **c;
  cat.set_deadline(rt::Clock::now() + 10s);
  ASSERT_TRUE(cat.write(std::string_view("hello\n")));
  EXPECT_EQ(ReadSome(cat), "hello\n");
  ASSERT_TRUE(cat.write(std::string_view("second")));
  cat.close_write();
  EXPECT_EQ(ReadAll(cat), "second");
  auto st = cat.wait(10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success());
  EXPECT_EQ(cat.exit_status()->text(), "exit status 0");

  // Arguments reach the program as they are: no shell sees them.
  auto p = rt::Child::start({"printf", "%s|%s", "a b", "$HOME;exit 1"}).value();
  EXPECT_EQ(ReadAll(*p), "a b|$HOME;exit 1");
  EXPECT_EQ(p->wait(10s).value().code, 0);
}

TEST(Child, StandardErrorLinesAndExitStatus) {
  std::mutex mu;
  std::vector<std::string> lines;
  rt::ChildOptions opts;
  opts.stderr_line = [&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  };
  // Lines in one write, a CRLF line, an empty line, a last line without its end, and a line
  // too long to hold in one piece.
  std::string script = "printf 'one\\ntwo\\r\\n\\nthree' >&2; head -c 5000 /dev/zero | tr '\\0' x >&2; "
                       "printf 'out'; exit 3";
  auto c = rt::Child::start({"sh", "-c", script}, opts);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(ReadAll(**c), "out");
  auto st = (*c)->wait(10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->text(), "exit status 3");
  c->reset();  // the relay has delivered everything once the object is gone
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "");
  // "three" had no line end before the long piece followed it.
  EXPECT_EQ(lines[3].substr(0, 7), "threexx");
  EXPECT_EQ(lines[3].size(), 4096u);
  EXPECT_EQ(lines[4], std::string(5005 - 4096, 'x'));
}

TEST(Child, DeadlinesCloseAndSignalsEndItByPid) {
  auto c = rt::Child::start({"cat"}).value();
  // A quiet program: the read deadline passes, then close() from another thread wakes a read
  // without deadline and kills the program.
  c->set_read_deadline(rt::Clock::now() + 200ms);
  EXPECT_EQ(ReadSome(*c), "<i/o timeout>");
  c->set_read_deadline(std::nullopt);
  std::string got;
  std::thread reader([&] { got = ReadSome(*c); });
  std::this_thread::sleep_for(100ms);
  c->close();
  reader.join();
  // The program's end may reach the reader before the close does.
  EXPECT_TRUE(got == "<use of closed network connection>" || got == "<EOF>") << got;
  auto st = c->wait(10s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->code, -1);
  EXPECT_FALSE(Exists(c->pid()));  // reaped, not a zombie
  c->close();                       // again: harmless, and no signal goes to a reused PID

  // SIGTERM reaches the program even though this thread blocks it (as the headless runner does).
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto s = rt::Child::start({"sleep", "30"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(rt::is((*s)->wait(100ms).error(), rt::ErrTimeout));
  (*s)->signal(SIGTERM);
  EXPECT_EQ((*s)->wait(10s).value().signal, SIGTERM);
}

TEST(Child, DestructorKillsAndReapsOnEveryWayOut) {
  // Dropped while running, with a grandchild that keeps the standard error pipe open: the
  // destructor neither leaves a zombie nor waits for the grandchild.
  rt::ChildOptions opts;
  opts.stderr_line = [](const std::string&) {};
  auto c = rt::Child::start({"sh", "-c", "sleep 3 & exec sleep 30"}, opts).value();
  pid_t pid = c->pid();
  EXPECT_TRUE(Exists(pid));
  auto start = rt::Clock::now();
  c.reset();
  EXPECT_LT(rt::Clock::now() - start, 2s);
  EXPECT_FALSE(Exists(pid));

  // A program that is not there, and no program at all.
  auto missing = rt::Child::start({"/nonexistent/program", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"/nonexistent/program\": No such file or directory");
  EXPECT_FALSE(rt::Child::start({}));
}

// What starts is the file that was checked, whatever its name points at afterwards; a file
// someone else could change is never started (this process may be root).
TEST(ProgramFile, RunsWhatWasCheckedAndRefusesWhatOthersCanChange) {
  char tmpl[] = "/tmp/tw-progfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto put = [&](const std::string& name, const std::string& text, mode_t mode) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string prog = put("prog", "#!/bin/sh\necho checked \"$1\"\n", 0700);
  auto f = rt::ProgramFile::open_trusted(prog);
  ASSERT_TRUE(f) << f.error().message();
  // The name now leads to another program.
  ASSERT_EQ(::rename(put("other", "#!/bin/sh\necho swapped\n", 0700).c_str(), prog.c_str()), 0);
  rt::ChildOptions opts;
  opts.program = *f;
  auto c = rt::Child::start({"prog", "arg"}, opts);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(ReadAll(**c), "checked arg\n");

  struct Case {
    const char* Name;
    mode_t Mode;
    uid_t Owner;  // 0: leave it
    std::string Why;
  } cases[] = {
      {"writable by others", 0757, 0, "writable by others"},
      {"not executable", 0600, 0, "not executable"},
      {"another user's", 0755, 65534, fmt::format("owned by uid 65534, neither root nor this user (uid {})", ::geteuid())},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    std::string path = put("p", "#!/bin/sh\n", k.Mode);
    if (k.Owner != 0) {
      if (::geteuid() != 0) continue;  // only root can give a file away
      ASSERT_EQ(::chown(path.c_str(), k.Owner, k.Owner), 0);
    }
    auto bad = rt::ProgramFile::open_trusted(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "exec: " + rt::quote(path) + ": " + k.Why);
    ::unlink(path.c_str());
  }
  auto d = rt::ProgramFile::open_trusted(dir);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "exec: " + rt::quote(dir) + ": not a regular file");
  auto gone = rt::ProgramFile::open_trusted(dir + "/nope");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("exec: " + rt::quote(dir + "/nope") + ": ")) << gone.error().message();
  (void)rt::run({"rm", "-rf", dir});
}
