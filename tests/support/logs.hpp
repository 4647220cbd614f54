#pragma once
// Collects the lines a component logs, for tests that check what it said.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/log.hpp"
#include "tests/support/wait.hpp"

namespace testsupport {

class LogRecorder {
 public:
  rt::Logf Sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(Mu);
      Lines.push_back(l);
    };
  }
  // A line exactly equal to s.
  bool Has(std::string_view s) {
    std::lock_guard lk(Mu);
    return std::find(Lines.begin(), Lines.end(), s) != Lines.end();
  }
  // A line containing part.
  bool Contains(std::string_view part) {
    std::lock_guard lk(Mu);
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Waits (bounded) until a line contains part.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Eventually([&] { return Contains(part); }, limit, std::chrono::milliseconds(20));
  }
  bool HasPrefix(std::string_view p) {
    std::lock_guard lk(Mu);
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string& l) { return l.starts_with(p); });
  }
  int Count(std::string_view s) {
    std::lock_guard lk(Mu);
    return static_cast<int>(std::count(Lines.begin(), Lines.end(), s));
  }
  size_t Size() {
    std::lock_guard lk(Mu);
    return Lines.size();
  }
  std::string All() {
    std::lock_guard lk(Mu);
    std::string s;
    for (auto& l : Lines) s += l + "\n";
    return s;
  }

  std::mutex Mu;
  std::vector<std::string> Lines;
};

}  // namespace testsupport
