#pragma once
// Files for tests: a private temporary directory and whole-file reads and writes.
#include <optional>
#include <string>
#include <vector>

#include "tools/netlab/tempdir.hpp"

namespace testsupport {

using netlab::TempDir;

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0600);
std::vector<std::string> SplitLines(const std::string& text);
// The first line of `text` containing `needle`, and how many do.
std::optional<std::string> FirstLineWith(const std::string& text, const std::string& needle);
size_t CountLinesWith(const std::string& text, const std::string& needle);

}  // namespace testsupport
