#pragma once
// A fresh private directory under $TMPDIR (or /tmp), removed with everything in it, for
// tests and benchmarks alike.
#include <string>
#include <vector>

namespace netlab {

// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& GetPath() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace netlab
