#include "dptech/sslvpn/log.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>

#include "pkg/rt/text.hpp"

namespace dptech::sslvpn {

namespace {

// Two locks, never held together: appending to the backlog and offering to subscribers
// do not wait on each other.
struct LogState {
  std::mutex BacklogMu;
  std::deque<std::string> Backlog;
  std::mutex SubsMu;
  std::set<std::shared_ptr<rt::Chan<std::string>>> Subs;
};

LogState& State() {
  static LogState s;
  return s;
}

// Made while the program starts, so that it is destroyed after every owner of tasks made
// later: their tasks may still log while those owners join them at exit.
[[maybe_unused]] const bool StateMadeEarly = (State(), true);

std::atomic<uint32_t>& Categories() {
  static std::atomic<uint32_t> c{[] {
    const char* v = std::getenv("SSLVPN_LOG");
    return v ? ParseTraceCategories(v) : 0u;
  }()};
  return c;
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

void LogWrite(std::string_view message) {
  auto line = fmt::format("[{}] {}", Stamp(), message);
  auto& st = State();
  {
    std::lock_guard lk(st.BacklogMu);
    st.Backlog.push_back(line);
    while (st.Backlog.size() > LogBacklogLines) st.Backlog.pop_front();
  }
  std::lock_guard lk(st.SubsMu);
  for (auto& q : st.Subs) q->try_send(line);
}

rt::Logf LogSink() {
  return [](const std::string& line) { LogWrite(line); };
}

std::unique_ptr<LogSubscription> SubscribeLogs() {
  auto q = std::make_shared<rt::Chan<std::string>>(LogSubscriberLines);
  auto& st = State();
  {
    std::lock_guard lk(st.SubsMu);
    st.Subs.insert(q);
  }
  {
    std::lock_guard lk(st.BacklogMu);
    for (auto& line : st.Backlog)
      if (!q->try_send(line)) break;  // full: the newer Backlog lines are not delivered
  }
  return std::unique_ptr<LogSubscription>(new LogSubscription(std::move(q)));
}

void LogSubscription::Unsubscribe() {
  if (!queue_) return;
  auto& st = State();
  {
    std::lock_guard lk(st.SubsMu);
    st.Subs.erase(queue_);
  }
  queue_->close();
}

uint32_t ParseTraceCategories(std::string_view value) {
  auto v = rt::to_lower(rt::trim(value));
  if (v.empty() || v == "0" || v == "off" || v == "none") return 0;
  // A number, as strconv would read it: an optional sign, then digits only.
  std::string_view digits = v;
  if (digits[0] == '+') digits.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    uint32_t c = 0;
    if (n > 0) c |= TraceTCP;
    if (n >= 2) c |= TraceUDP;
    return c;
  }
  uint32_t c = 0;
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    auto item = rt::trim(std::string_view(v).substr(start, comma - start));
    if (item == "all") c |= TraceTCP | TraceUDP;
    if (item == "tcp") c |= TraceTCP;
    if (item == "udp") c |= TraceUDP;
    start = comma + 1;
  }
  return c;
}

void SetVerboseCategories(uint32_t categories) { Categories().store(categories); }

bool TraceEnabled(uint32_t category) { return (Categories().load() & category) != 0; }

}  // namespace dptech::sslvpn
