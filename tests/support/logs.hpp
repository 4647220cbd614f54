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
  rt::Logf sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  // A line exactly equal to s.
  bool has(std::string_view s) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  // A line containing part.
  bool Contains(std::string_view part) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Waits (bounded) until a line contains part.
  bool WaitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Eventually([&] { return Contains(part); }, limit, std::chrono::milliseconds(20));
  }
  bool hasPrefix(std::string_view p) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(p); });
  }
  int count(std::string_view s) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), s));
  }
  size_t size() {
    std::lock_guard lk(mu);
    return lines.size();
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }

  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace testsupport
