/*
 * Reads the store file and replaces it through a temporary file and a rename, creating parent
 * directories on demand. Fd closes descriptors on every return path, and WriteAll and the read
 * loop retry interrupted calls. WriteFileAtomic works in this order: resolve the target, create
 * directories, make the temporary file, copy owner and mode, write, fsync, close, rename, then
 * fsync the directory. The temporary file is unlinked on any failure before the rename.
 */
#include "pkg/store/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace store::detail {

namespace {

struct Fd {
  int Handle = -1;
  explicit Fd(int f) : Handle(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (Handle >= 0) ::close(Handle);
  }
  // Closing reports write-back errors some file systems only give at close.
  int Close() {
    int rc = ::close(Handle);
    // Marks the descriptor closed so the destructor does not close it a second time.
    Handle = -1;
    return rc;
  }
};

std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Recurses to the parent first and stops at "." and "/". For "/a/b" it creates "/a" and then
// "/a/b", each with mode 0700. An existing non-directory at any level gives ENOTDIR.
rt::Error MkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return rt::sys_error("mkdir " + dir, ENOTDIR);
  }
  auto parent = ParentOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return rt::sys_error("mkdir " + dir, e);
  }
  return {};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked; the next turn writes the rest, and an interrupted
    // call is retried.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ReadResult ReadFile(const std::string& path) {
  ReadResult r;
  auto fail = [&](int e) {
    r.Err = rt::sys_error("read " + path, e);
    return r;
  };
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer. The type checks below then refuse
  // anything that is not a regular file before any read.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.Handle < 0) {
    // A missing file is not an error: Missing is set and Err stays empty.
    if (errno == ENOENT) {
      r.Missing = true;
      return r;
    }
    return fail(errno);
  }
  struct stat st{};
  if (::fstat(f.Handle, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    r.Err = rt::errorf("read {}: not a regular file", path);
    return r;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.Handle, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    r.Data.append(buf, static_cast<size_t>(n));
  }
  return r;
}

rt::Error WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Replace what the link points at, not the link itself.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) target = real.get();
  }
  auto dir = ParentOf(target);
  if (auto err = MkdirAll(dir)) return err;

  struct stat old{};
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && !S_ISREG(old.st_mode)) return rt::errorf("write {}: not a regular file", path);

  // The temporary name sits beside the target so the rename stays within one file system. mkostemp
  // replaces the X's in place and creates the file with mode 0600.
  std::string tmp = dir + "/." + BaseOf(target) + ".tmp-XXXXXX";
  Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
  if (f.Handle < 0) return rt::sys_error("write " + path, errno);
  bool keep = false;
  // Unlinks the temporary file on every return until keep is set after the rename.
  struct Cleanup {
    const std::string& Name;
    bool& Keep;
    ~Cleanup() {
      if (!Keep) ::unlink(Name.c_str());
    }
  } cleanup{tmp, keep};

  auto fail = [&](int e) { return rt::sys_error("write " + path, e); };
  if (existed) {
    // A rewrite in place would have kept the file's mode and owner; so does the new copy.
    // The owner matters when an elevated instance writes the user's own store.
    struct stat now{};
    if (::fstat(f.Handle, &now) != 0) return fail(errno);
    // fchown runs only when the owner differs, so rewriting a file the process already owns needs
    // no right to change ownership. The 07777 mask keeps the permission, set-id and sticky bits.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(f.Handle, old.st_uid, old.st_gid) != 0)
      return fail(errno);
    if (::fchmod(f.Handle, old.st_mode & 07777) != 0) return fail(errno);
  }
  if (!WriteAll(f.Handle, data)) return fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the name pointing at an
  // empty file.
  if (::fsync(f.Handle) != 0) return fail(errno);
  if (f.Close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  keep = true;
  // Makes the rename itself survive a crash; failure here loses nothing already written.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.Handle >= 0) ::fsync(d.Handle);
  return {};
}

}  // namespace store::detail
