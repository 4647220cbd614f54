/*
 * Whole-file reads and writes through standard streams. The line searches split the text anew on
 * each call.
 */
#include "tests/support/files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // chmod sets the mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline, and a last line without one still counts: "a\nb\n" gives two
  // lines.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::optional<std::string> FirstLineWith(const std::string& text, const std::string& needle) {
  for (auto& l : SplitLines(text))
    if (l.find(needle) != std::string::npos) return l;
  return std::nullopt;
}

size_t CountLinesWith(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (auto& l : SplitLines(text))
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

}  // namespace testsupport
