#pragma once
// Files for tests: a private temporary directory and whole-file reads and writes.
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0600);
std::vector<std::string> SplitLines(const std::string& text);
// The first line of `text` containing `needle`, and how many do.
std::optional<std::string> FirstLineWith(const std::string& text, const std::string& needle);
size_t CountLinesWith(const std::string& text, const std::string& needle);

}  // namespace testsupport
