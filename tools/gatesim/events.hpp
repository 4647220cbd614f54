#pragma once
// The events log: one line per protocol event, read by tests and shown by the demo. The
// words are listed in README.md; passwords and cookie values never appear in it.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/rt/error.hpp"

namespace tools::gatesim {

class Events {
 public:
  // Appends to `path` (created 0600), or writes to standard error when it is empty.
  static rt::Result<std::unique_ptr<Events>> Open(const std::string& path);
  // Hands each line to `sink` instead, for a simulator inside another program.
  static std::unique_ptr<Events> ToSink(std::function<void(std::string_view line)> sink);
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  void Emit(std::string_view line);
  template <class... A>
  void Emitf(fmt::format_string<A...> f, A&&... a) {
    Emit(fmt::format(f, std::forward<A>(a)...));
  }

 private:
  Events(int fd, bool owned) : fd_(fd), owned_(owned) {}
  std::mutex mu_;
  int fd_;
  bool owned_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace tools::gatesim
