/*
 * Tests the process-wide logger: line stamping, the backlog replayed to new subscribers,
 * per-subscriber queue limits, unsubscribing, and trace categories. Every test tags its lines with
 * a unique Tag() and drains the backlog first, so lines from earlier tests in the same process do
 * not affect its checks. The verbose-category mask is global, so any test that sets it restores it
 * to 0.
 */
#include "dptech/sslvpn/log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <thread>

namespace sslvpn = dptech::sslvpn;

namespace {

// A tag no other test's lines carry, so checks hold whatever ran before in this process.
std::string Tag() {
  // The process id plus a counter makes each tag unique within and across runs.
  static int n = 0;
  return fmt::format("t{}-{}", ::getpid(), ++n);
}

// Strips the leading "[date time] " stamp; a line with no "] " is returned whole.
std::string Message(const std::string& line) {
  auto pos = line.find("] ");
  return pos == std::string::npos ? line : line.substr(pos + 2);
}

// Uses try_recv, so it never blocks; it returns only what is queued at the moment of the call.
std::vector<std::string> Drain(rt::Chan<std::string>& q) {
  std::vector<std::string> out;
  while (auto l = q.try_recv()) out.push_back(*l);
  return out;
}

}  // namespace

TEST(Log, LineIsStampedAndKeepsItsOwnLineEnd) {
  auto tag = Tag();
  auto sub = sslvpn::SubscribeLogs();
  Drain(sub->Lines());
  sslvpn::LogPrintf("[+] {} port {}\n", tag, 443);
  sslvpn::LogPrintf("[!] {} no line end", tag);
  // LogPrintln joins its arguments with single spaces and adds the newline, giving "[D] tag 7
  // x\n".
  sslvpn::LogPrintln("[D]", tag, 7, "x");
  sslvpn::LogSink()("[Probe] " + tag + " via sink\n");
  auto lines = Drain(sub->Lines());
  ASSERT_EQ(lines.size(), 4u);
  std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  for (auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  EXPECT_EQ(Message(lines[0]), "[+] " + tag + " port 443\n");
  EXPECT_EQ(Message(lines[1]), "[!] " + tag + " no line end");
  EXPECT_EQ(Message(lines[2]), "[D] " + tag + " 7 x\n");
  EXPECT_EQ(Message(lines[3]), "[Probe] " + tag + " via sink\n");
}

// After 350 lines the backlog holds the newest 300; a new subscriber's queue takes the
// oldest 100 of them, then lines as they are logged.
TEST(Log, NewSubscriberGetsTheOldestBacklogThatFitsThenNewLines) {
  auto tag = Tag();
  for (int i = 1; i <= 350; i++) sslvpn::LogPrintf("{} {}\n", tag, i);
  auto sub = sslvpn::SubscribeLogs();
  auto got = Drain(sub->Lines());
  ASSERT_EQ(got.size(), sslvpn::LogSubscriberLines);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(Message(got[i]), fmt::format("{} {}\n", tag, 51 + i));
  sslvpn::LogPrintf("{} new\n", tag);
  auto next = Drain(sub->Lines());
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(Message(next[0]), tag + " new\n");
}

// A subscriber that does not read loses lines; the others and the logger go on.
TEST(Log, FullQueueLosesLinesForThatSubscriberOnly) {
  auto tag = Tag();
  auto stalled = sslvpn::SubscribeLogs();
  auto reader = sslvpn::SubscribeLogs();
  Drain(stalled->Lines());
  Drain(reader->Lines());
  std::vector<std::string> read;
  // The reader is drained after every line, so its queue never fills and all 250 lines arrive.
  for (int i = 0; i < 250; i++) {
    sslvpn::LogPrintf("{} {}\n", tag, i);
    for (auto& l : Drain(reader->Lines())) read.push_back(Message(l));
  }
  ASSERT_EQ(read.size(), 250u);
  EXPECT_EQ(read.back(), fmt::format("{} 249\n", tag));
  auto kept = Drain(stalled->Lines());
  ASSERT_EQ(kept.size(), sslvpn::LogSubscriberLines);
  EXPECT_EQ(Message(kept.front()), tag + " 0\n");
  EXPECT_EQ(Message(kept.back()), tag + " 99\n");
}

TEST(Log, UnsubscribeClosesTheQueueAndStopsDelivery) {
  auto tag = Tag();
  auto sub = sslvpn::SubscribeLogs();
  Drain(sub->Lines());
  // recv blocks until a line arrives or the queue closes; closing it yields nullopt.
  std::jthread waiter([&] { EXPECT_EQ(sub->Lines().recv(), std::nullopt); });
  // The waiter is woken by the close, not by a line.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sub->Unsubscribe();
  waiter.join();
  sslvpn::LogPrintf("{} after\n", tag);
  EXPECT_EQ(sub->Lines().try_recv(), std::nullopt);
  sub->Unsubscribe();  // a second call does nothing
}

TEST(Log, TraceCategories) {
  using sslvpn::TraceTCP;
  using sslvpn::TraceUDP;
  struct Case {
    const char* Value;
    uint32_t Want;
  };
  // Numbers are levels: 1 gives TCP, 2 or above gives both, a leading + is allowed, and a negative
  // number gives 0. Otherwise the value is a comma list of case-insensitive names with blanks
  // trimmed, in which unknown names are ignored. "1x" is neither a number nor a name, so it gives
  // 0.
  Case cases[] = {
      {"", 0},
      {"  ", 0},
      {"0", 0},
      {"off", 0},
      {" None ", 0},
      {"1", TraceTCP},
      {"2", TraceTCP | TraceUDP},
      {"17", TraceTCP | TraceUDP},
      {"+1", TraceTCP},
      {"-3", 0},
      {" UDP, foo ", TraceUDP},
      {"tcp", TraceTCP},
      {"udp , tcp", TraceTCP | TraceUDP},
      {"ALL", TraceTCP | TraceUDP},
      {"foo,,bar", 0},
      {"1x", 0},
  };
  for (auto& c : cases) EXPECT_EQ(sslvpn::ParseTraceCategories(c.Value), c.Want) << '"' << c.Value << '"';
}

TEST(Log, TracesOnlyInEnabledCategories) {
  auto tag = Tag();
  auto sub = sslvpn::SubscribeLogs();
  Drain(sub->Lines());
  sslvpn::SetVerboseCategories(sslvpn::TraceUDP);
  sslvpn::Tracef(sslvpn::TraceUDP, "[D] {} udp\n", tag);
  sslvpn::Tracef(sslvpn::TraceTCP, "[D] {} tcp\n", tag);
  sslvpn::Traceln(sslvpn::TraceUDP, "[D]", tag, "udp line");
  // Reset to 0 so that later tests do not inherit UDP tracing; the following UDP trace must now be
  // dropped.
  sslvpn::SetVerboseCategories(0);
  sslvpn::Tracef(sslvpn::TraceUDP, "[D] {} off\n", tag);
  std::vector<std::string> got;
  for (auto& l : Drain(sub->Lines())) got.push_back(Message(l));
  EXPECT_EQ(got, (std::vector<std::string>{"[D] " + tag + " udp\n", "[D] " + tag + " udp line\n"}));
}
