#pragma once
// Reading and replacing the store file.
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace store::detail {

struct ReadResult {
  bool Missing = false;  // no file at the path
  std::string Data;
  rt::Error Err;  // "read <path>: <reason>"
};

// Reads the whole file without ever blocking on a FIFO or a device in its place.
ReadResult ReadFile(const std::string& path);

// Replaces the file at `path` with `data` atomically: a temporary file in the same
// directory, flushed to disk, then renamed over the old one. Missing parent directories
// are created with mode 0700; a new file gets mode 0600, an existing one keeps its mode
// and owner; a symbolic link at `path` is followed and stays a link. On failure the old
// file is untouched and no temporary file is left behind.
rt::Error WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace store::detail
