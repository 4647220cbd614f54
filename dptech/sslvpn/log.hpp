#pragma once
// The DPTech stack's single log channel, process-wide: every line is stamped with the local
// date and time, kept in a backlog of the newest lines and offered to every subscriber.
// Logging never blocks on a slow subscriber; a subscriber that stops reading only loses lines.
// The lines reach the user through the session that subscribes (the window's log, the
// headless runner's output), so the stack prints none itself: printed here as well, each
// line showed twice on a terminal.
//
// Markers at the start of a message: "[+]" progress, "[!]" warnings and failures, "[D]"
// traces, "[Probe]" the gateway probes after login.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/rt/chan.hpp"
#include "pkg/rt/log.hpp"

namespace dptech::sslvpn {

constexpr size_t LogBacklogLines = 300;
constexpr size_t LogSubscriberLines = 100;

// Logs `message` as it is: a line end is kept, none is added.
void LogWrite(std::string_view message);

template <class... A>
void LogPrintf(fmt::format_string<A...> f, A&&... a) {
  LogWrite(fmt::format(f, std::forward<A>(a)...));
}

// The arguments in their default printed form joined by single blanks, with a line end.
template <class... A>
void LogPrintln(const A&... a) {
  std::string s;
  ((s += (s.empty() ? "" : " ") + fmt::format("{}", a)), ...);
  LogWrite(s + "\n");
}

// A sink for components that take an rt::Logf: each line goes to this log unchanged.
rt::Logf LogSink();

// A subscriber's queue (capacity LogSubscriberLines) starts with as much of the backlog as
// fits, oldest first. Unsubscribe (also on destruction) removes the queue from the set and
// closes it, which ends a reader waiting on it.
class LogSubscription {
 public:
  LogSubscription(const LogSubscription&) = delete;
  LogSubscription& operator=(const LogSubscription&) = delete;
  ~LogSubscription() { Unsubscribe(); }
  rt::Chan<std::string>& Lines() { return *queue_; }
  void Unsubscribe();

 private:
  friend std::unique_ptr<LogSubscription> SubscribeLogs();
  explicit LogSubscription(std::shared_ptr<rt::Chan<std::string>> q) : queue_(std::move(q)) {}
  std::shared_ptr<rt::Chan<std::string>> queue_;
};

std::unique_ptr<LogSubscription> SubscribeLogs();

// Trace categories: a bit set.
enum TraceCategory : uint32_t { TraceTCP = 1, TraceUDP = 2 };

// The categories an SSLVPN_LOG value names: empty, "0", "off", "none": none; a number n:
// tcp when n > 0, udp too when n >= 2; else a comma list of "tcp", "udp", "all" (unknown
// items ignored). Blanks and case do not matter.
uint32_t ParseTraceCategories(std::string_view value);

// Replaces the categories read from SSLVPN_LOG at start-up.
void SetVerboseCategories(uint32_t categories);
bool TraceEnabled(uint32_t category);

template <class... A>
void Tracef(uint32_t category, fmt::format_string<A...> f, A&&... a) {
  if (TraceEnabled(category)) LogWrite(fmt::format(f, std::forward<A>(a)...));
}

template <class... A>
void Traceln(uint32_t category, const A&... a) {
  if (TraceEnabled(category)) LogPrintln(a...);
}

}  // namespace dptech::sslvpn
