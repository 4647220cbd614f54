#pragma once
// Files read and replaced whole: a reader of a file that is being replaced sees the old
// contents or the new, never a part.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/rt/error.hpp"

namespace rt {

// The whole file, read without ever blocking on a FIFO or a device in its place; none when
// there is no file at the path. Errors read "read <path>: <reason>".
Result<std::optional<std::string>> read_file(const std::string& path);

// A temporary file beside `path` that becomes it once complete. Unless commit took it, the
// temporary file goes on every way out.
class ReplacementFile {
 public:
  // Made in path's directory, which must exist, named from `pattern`, whose "*" becomes a
  // random part (".name-*.tmp").
  static Result<ReplacementFile> create(const std::string& path, std::string_view pattern);

  ReplacementFile(ReplacementFile&& o) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  const std::string& temp_path() const { return tmp_; }
  int fd() const { return fd_; }

  Error write(std::string_view data);
  Error chmod(mode_t mode);
  // Flushes the contents to the disk, so that a crash after the rename leaves them whole.
  Error sync();
  // Reports the write-back errors some file systems only give at close.
  Error close();
  // Closes the file if still open and renames it over the path.
  Error commit();

 private:
  ReplacementFile(std::string path, std::string tmp, int fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;  // empty once renamed
  int fd_ = -1;
};

// Whether only root or this process's user could have written a file with these attributes:
// owned by either, and not writable by others. What this process loads or runs must be: after
// an elevated relaunch it runs as root.
bool changeable_only_by_root_or_user(const struct stat& st);

// Replaces the file at `path` with `data`: missing parent directories are made with mode
// 0700 and the data reaches the disk before the rename. Without `mode`, a new file gets
// mode 0600 and an existing one keeps its mode and owner (the owner matters when an
// elevated instance writes the user's file); with it, the file gets that mode either way.
// A symbolic link at `path` is refused, never written through. On failure the old file is
// untouched and no temporary file is left. Errors read "write <path>: <reason>" or
// "mkdir <dir>: <reason>".
Error write_file_atomic(const std::string& path, std::string_view data, std::optional<mode_t> mode = std::nullopt);

}  // namespace rt
