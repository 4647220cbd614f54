#pragma once
// Where the configuration directory is, with the process's own facts passed in so every
// rule can be exercised.
#include <string>
#include <string_view>

namespace store::detail {

// The rules of Dir() for a process whose working directory is `cwd` (empty when unknown)
// and whose executable lives in `exe_dir` (empty when unknown); environment variables and
// the portable markers are read from the real environment and file system.
std::string ResolveDir(const std::string& cwd, const std::string& exe_dir, bool dev_mode);

// Joins path elements with "/" and cleans the result lexically ("a//b/../c" -> "a/c");
// empty elements are skipped, and an all-empty join is "".
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical clean of a path: no doubled slashes, no "." elements, ".." folded where it can
// be; the empty path is ".".
std::string CleanPath(std::string_view p);

}  // namespace store::detail
