#pragma once
// Log sinks: every component takes an optional sink; an empty one discards.
#include <functional>
#include <string>

#include <fmt/format.h>

namespace rt {

using Logf = std::function<void(const std::string& line)>;

template <class... A>
void logf(const Logf& sink, fmt::format_string<A...> f, A&&... a) {
  if (sink) sink(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace rt
