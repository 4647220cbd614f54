/*
 * Runs external programs through a replaceable table of four functions. The System functions run
 * real programs via rt::run_output and search PATH. CurrentCommands holds the table in use, and
 * Run, RunOutput, RunInput and LookPath always go through it. ScopedCommands swaps in the entries
 * it is given and puts the saved table back when it is destroyed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"

namespace netcfg {

namespace {

// Joins with single spaces and no quoting, so {"addr", "add", "a b"} gives "addr add a b".
std::string Joined(const Args& args) {
  std::string s;
  for (auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// The program name becomes argv[0], ahead of the arguments.
Args ArgvOf(const std::string& program, const Args& args) {
  Args argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The plain cause of a finished command: none for a zero exit.
rt::Error ExitCause(const rt::RunResult& r) {
  if (r.status == 0) return {};
  // A negative status is read as death by a signal.
  if (r.status < 0) return rt::Error("killed by a signal");
  return rt::errorf("exit status {}", r.status);
}

// When the command could not be run at all, the cause is that error and the output part is empty.
// A failed exit reads like "ip link set x: exit status 1: <trimmed output>", and the cause can
// still be inspected.
rt::Error Described(const std::string& program, const Args& args, const rt::Result<rt::RunResult>& r) {
  rt::Error cause = r ? ExitCause(*r) : r.error();
  if (!cause) return {};
  // "%s %s: %w: %s": the command, the cause (kept inspectable) and what it printed.
  std::string text = fmt::format("{} {}: {}: {}", program, Joined(args), cause.message(), r ? rt::trim(r->output) : "");
  return rt::Error(std::move(text), cause);
}

rt::Error SystemRun(const std::string& program, const Args& args) {
  return Described(program, args, rt::run_output(ArgvOf(program, args)));
}

rt::Result<std::string> SystemRunOutput(const std::string& program, const Args& args) {
  auto r = rt::run_output(ArgvOf(program, args));
  if (!r) return rt::fail(r.error());
  // Unlike Run, a failure here carries only the plain cause, without the command line or its
  // output. Successful output is returned untrimmed.
  if (auto cause = ExitCause(*r)) return rt::fail(cause);
  return std::move(r->output);
}

rt::Error SystemRunInput(const std::string& program, const Args& args, const std::string& input) {
  return Described(program, args, rt::run_output(ArgvOf(program, args), input));
}

// A name containing a slash is checked as given. Otherwise each PATH entry is tried, and an empty
// entry means the current directory: a PATH of "/bin::/usr/bin" tries "/bin/x", "./x" and
// "/usr/bin/x". A regular file with execute permission counts as found.
bool SystemLookPath(const std::string& program) {
  if (program.empty()) return false;
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) return executable(program);
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir.push_back('.');  // not = ".": GCC 12 warns falsely (-Wrestrict)
    if (executable(dir + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

Commands SystemCommands() { return Commands{SystemRun, SystemRunOutput, SystemRunInput, SystemLookPath}; }

Commands& CurrentCommands() {
  static Commands current = SystemCommands();
  return current;
}

// saved_ copies the whole table before any entry changes. Only non-empty replacements take effect,
// so a scope that sets only Run keeps the others. Nested scopes must end in reverse order, since
// each restores its own copy.
ScopedCommands::ScopedCommands(Commands replacement) : saved_(CurrentCommands()) {
  Commands& c = CurrentCommands();
  if (replacement.Run) c.Run = std::move(replacement.Run);
  if (replacement.RunOutput) c.RunOutput = std::move(replacement.RunOutput);
  if (replacement.RunInput) c.RunInput = std::move(replacement.RunInput);
  if (replacement.LookPath) c.LookPath = std::move(replacement.LookPath);
}

ScopedCommands::~ScopedCommands() { CurrentCommands() = std::move(saved_); }

rt::Error Run(const std::string& program, const Args& args) { return CurrentCommands().Run(program, args); }
rt::Result<std::string> RunOutput(const std::string& program, const Args& args) {
  return CurrentCommands().RunOutput(program, args);
}
rt::Error RunInput(const std::string& program, const Args& args, const std::string& input) {
  return CurrentCommands().RunInput(program, args, input);
}
bool LookPath(const std::string& program) { return CurrentCommands().LookPath(program); }

// Matches the message case-insensitively against known "already exists" phrasings; an empty error
// is false.
bool IsExistsErr(const rt::Error& err) {
  if (!err) return false;
  std::string text = rt::to_lower(err.message());
  for (std::string_view needle : {"file exists", "already exists", "object already exists", "address already", "eexist"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace netcfg
