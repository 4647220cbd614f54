#pragma once
// Outside programs, started with separate arguments and never through a shell.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/stream.hpp"

namespace rt {

struct RunResult {
  int status = -1;      // exit status, or -1 when killed by a signal
  std::string output;   // standard output and standard error, combined
};

// Starts argv[0] (searched on PATH), waits, and returns its status and combined output.
// A failure to start is an error; a non-zero exit is not (check status).
Result<RunResult> run_output(const std::vector<std::string>& argv);

// Like run_output, with `input` as the program's standard input.
Result<RunResult> run_output(const std::vector<std::string>& argv, std::string_view input);

// Like run_output, but a non-zero exit becomes the error
// "<argv joined by spaces>: exit status N: <output trimmed>".
Result<std::string> run(const std::vector<std::string>& argv);

// Raises this process's soft limit on open files to the hard limit: each proxied connection
// holds a descriptor and the common soft limit (1024) is far below what a busy proxy needs.
Error raise_file_limit();

// How a program ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool success() const { return code == 0; }
  // "exit status 3", "signal 9 (Killed)"
  std::string text() const;
};

// A program file opened once and checked on that descriptor: what runs is what was checked,
// whatever happens to its name afterwards (no window between a check by name and a start by
// name). This process may run as root, and a program that someone else can change would run
// as root too: trusted means a regular file with an execute bit that only root or this user
// could have written (rt::changeable_only_by_root_or_user).
class ProgramFile {
 public:
  // Follows links to the file they name; the checks hold for that file. Errors read
  // "exec: <path quoted>: <reason>".
  static Result<std::shared_ptr<const ProgramFile>> open_trusted(const std::string& path);
  // Takes over `fd` (a file sealed in memory, say) and checks it the same way; `name` names
  // it in errors and as the program's argv[0].
  static Result<std::shared_ptr<const ProgramFile>> adopt(int fd, std::string name);
  ~ProgramFile();
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  ProgramFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

struct ChildOptions {
  // Receives each line the program writes to its standard error, without the line end (and
  // long lines in pieces). Without one the program shares this process's standard error.
  Logf stderr_line;
  // Runs this file instead of searching argv[0] on PATH; argv[0] is then only its name.
  std::shared_ptr<const ProgramFile> program;
};

// A long-lived program whose standard input and output are this stream: writes reach its
// standard input, reads take its standard output. Deadlines and close() work as on a socket.
//
// The program is ended by its PID only, never by name or group, and is reaped on every way
// out: the destructor kills a program that is still running and waits for it, so no zombie
// and no stray process outlives this object.
class Child : public Stream {
 public:
  // Starts argv[0] (searched on PATH) with the other entries as its arguments, never through
  // a shell. "exec: \"name\": <reason>" when it cannot be started.
  static Result<std::unique_ptr<Child>> start(const std::vector<std::string>& argv, ChildOptions opts = {});
  ~Child() override;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // ErrEOF once the program closed its standard output (usually: it ended).
  Result<size_t> read(Bytes buf) override { return io_->read(buf); }
  Result<size_t> write(CBytes buf) override { return io_->write(buf); }
  using Stream::write;
  // Wakes blocked reads and writes (they return ErrClosed) and kills the program. Does not
  // wait for it to end: wait() or the destructor reaps it.
  void close() override;
  void set_read_deadline(std::optional<TimePoint> t) override { io_->set_read_deadline(t); }
  void set_write_deadline(std::optional<TimePoint> t) override { io_->set_write_deadline(t); }

  // The program reads the end of its input; its output can still be read.
  void close_write() { io_->close_write(); }

  pid_t pid() const { return pid_; }
  // Sends `sig` unless the program has ended already (its PID may then belong to another).
  void signal(int sig);
  // Waits up to `timeout` for the program to end; ErrTimeout while it still runs.
  Result<ExitStatus> wait(Duration timeout);
  // Known once wait() has seen the end.
  std::optional<ExitStatus> exit_status() const;

 private:
  Child(pid_t pid, int pidfd, std::unique_ptr<FdStream> io) : pid_(pid), pidfd_(pidfd), io_(std::move(io)) {}
  void relay_stderr(int fd, const Logf& sink);

  pid_t pid_;
  int pidfd_;  // signals go through it, so they can never reach a recycled PID
  std::unique_ptr<FdStream> io_;
  mutable std::mutex mu_;
  std::optional<ExitStatus> status_;
  int stop_fd_ = -1;  // an eventfd that tells the stderr relay to finish
  std::thread stderr_relay_;
};

}  // namespace rt
