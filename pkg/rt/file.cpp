/*
 * Reads whole files and replaces them through a temporary sibling that is renamed over the target.
 * write_file_atomic drives a ReplacementFile in a fixed order: create, chmod or copy owner and
 * mode, write, sync, commit, then fsync the directory. Any early return leaves the temporary to
 * the ReplacementFile destructor, which closes and unlinks it; only commit clears tmp_ and so
 * keeps the file. mkdir_all and the path helpers prepare the directory first.
 */
#include "pkg/rt/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

namespace rt {

namespace {

// Owns a descriptor for this file's functions, closing it on every return path; a negative handle
// (a failed open) is left alone.
struct Fd {
  int handle = -1;
  explicit Fd(int f) : handle(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (handle >= 0) ::close(handle);
  }
};

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives "."; a trailing slash yields the path without
// it.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates missing ancestors first, recursively, then dir itself with mode 0700; an existing
// non-directory at dir is ENOTDIR.
Error mkdir_all(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sys_error("mkdir " + dir, ENOTDIR);
  }
  auto parent = parent_of(dir);
  // Stops the recursion at "." and "/", and when parent_of no longer shortens the path.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = mkdir_all(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sys_error("mkdir " + dir, e);
  }
  return {};
}

}  // namespace

bool changeable_only_by_root_or_user(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & S_IWOTH) == 0;
}

Result<std::optional<std::string>> read_file(const std::string& path) {
  auto fail_with = [&](int e) { return fail(sys_error("read " + path, e)); };
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type checks below then
  // reject it.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.handle < 0) {
    // A missing file is an empty optional, not an error; other open failures are reported.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail_with(errno);
  }
  struct stat st{};
  if (::fstat(f.handle, &st) != 0) return fail_with(errno);
  if (S_ISDIR(st.st_mode)) return fail_with(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(errorf("read {}: not a regular file", path));
  // Reads in 16 KiB chunks until read returns 0, retrying EINTR.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.handle, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

// The random part comes from mkostemps, which creates the file exclusively with mode 0600.
Result<ReplacementFile> ReplacementFile::create(const std::string& path, std::string_view pattern) {
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return fail(errorf("create {}: the name pattern has no \"*\"", path));
  std::string suffix(pattern.substr(star + 1));
  // For path "/d/conf" and pattern ".conf.tmp-*": prefix ".conf.tmp-", suffix "", giving
  // "/d/.conf.tmp-XXXXXX"; mkostemps fills the six X's and skips suffix.size() trailing
  // characters.
  std::string tmp = parent_of(path) + "/" + std::string(pattern.substr(0, star)) + "XXXXXX" + suffix;
  int fd = ::mkostemps(tmp.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(sys_error("create " + tmp, errno));
  return ReplacementFile(path, std::move(tmp), fd);
}

// Emptying tmp_ and setting fd_ to -1 in the source keeps its destructor from closing or unlinking
// what this object now owns.
ReplacementFile::ReplacementFile(ReplacementFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::exchange(o.tmp_, {})), fd_(std::exchange(o.fd_, -1)) {}

// tmp_ is empty after a successful commit, so the renamed file is kept.
ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error ReplacementFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is reported as EIO.
    if (n <= 0) return sys_error("write " + tmp_, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error ReplacementFile::chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return sys_error("chmod " + tmp_, errno);
  return {};
}

Error ReplacementFile::sync() {
  if (::fsync(fd_) != 0) return sys_error("sync " + tmp_, errno);
  return {};
}

Error ReplacementFile::close() {
  if (fd_ < 0) return {};
  // fd_ is set to -1 before close runs, so a failed close is never retried on the same number by
  // the destructor or commit.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return sys_error("close " + tmp_, errno);
  return {};
}

Error ReplacementFile::commit() {
  if (auto err = close()) return err;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return sys_error("rename " + tmp_, errno);
  // Clearing tmp_ stops the destructor unlinking the path the file now lives under.
  tmp_.clear();
  return {};
}

Error write_file_atomic(const std::string& path, std::string_view data, std::optional<mode_t> mode) {
  auto dir = parent_of(path);
  if (auto err = mkdir_all(dir)) return err;

  // A link is never written through: an elevated instance writes in the user's directories,
  // where a link could point it at any file of the system. The rename below replaces a name
  // and never follows one either, so a link made meanwhile is replaced, not written through.
  struct stat old{};
  // lstat, not stat, so a link at path is seen as a link rather than its target.
  bool existed = ::lstat(path.c_str(), &old) == 0;
  if (existed && S_ISLNK(old.st_mode)) return errorf("write {}: a symbolic link; not written through", path);
  if (existed && !S_ISREG(old.st_mode)) return errorf("write {}: not a regular file", path);

  // Prefixes "write <path>: " while keeping err as the cause.
  auto wrapped = [&](const Error& err) { return Error("write " + path + ": " + err.message(), err); };
  auto f = ReplacementFile::create(path, "." + base_of(path) + ".tmp-*");
  if (!f) return wrapped(f.error());
  if (mode) {
    if (auto err = f->chmod(*mode)) return wrapped(err);
  } else if (existed) {
    // A rewrite in place would have kept the file's mode and owner; so does the new copy.
    struct stat now{};
    if (::fstat(f->fd(), &now) != 0) return sys_error("write " + path, errno);
    // fchown runs only when the owner or group differs, so an unprivileged writer of its own file
    // needs no chown rights.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(f->fd(), old.st_uid, old.st_gid) != 0)
      return sys_error("write " + path, errno);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, dropping the file-type bits.
    if (auto err = f->chmod(old.st_mode & 07777)) return wrapped(err);
  }
  if (auto err = f->write(data)) return wrapped(err);
  if (auto err = f->sync()) return wrapped(err);
  if (auto err = f->commit()) return wrapped(err);
  // Makes the rename itself survive a crash; failure here loses nothing already written.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.handle >= 0) ::fsync(d.handle);
  return {};
}

}  // namespace rt
