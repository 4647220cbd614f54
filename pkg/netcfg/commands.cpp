#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/rt/text.hpp"

namespace netcfg {

namespace {

std::string joined(const Args& args) {
  std::string s;
  for (auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

Args argv_of(const std::string& program, const Args& args) {
  Args argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The plain cause of a finished command: none for a zero exit.
rt::Error exit_cause(const rt::RunResult& r) {
  if (r.status == 0) return {};
  if (r.status < 0) return rt::Error("killed by a signal");
  return rt::errorf("exit status {}", r.status);
}

rt::Error described(const std::string& program, const Args& args, const rt::Result<rt::RunResult>& r) {
  rt::Error cause = r ? exit_cause(*r) : r.error();
  if (!cause) return {};
  // "%s %s: %w: %s": the command, the cause (kept inspectable) and what it printed.
  std::string text = fmt::format("{} {}: {}: {}", program, joined(args), cause.message(), r ? rt::trim(r->output) : "");
  return rt::Error(std::move(text), cause);
}

rt::Error systemRun(const std::string& program, const Args& args) {
  return described(program, args, rt::run_output(argv_of(program, args)));
}

rt::Result<std::string> systemRunOutput(const std::string& program, const Args& args) {
  auto r = rt::run_output(argv_of(program, args));
  if (!r) return rt::fail(r.error());
  if (auto cause = exit_cause(*r)) return rt::fail(cause);
  return std::move(r->output);
}

rt::Error systemRunInput(const std::string& program, const Args& args, const std::string& input) {
  return described(program, args, rt::run_output(argv_of(program, args), input));
}

bool systemLookPath(const std::string& program) {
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
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

Commands systemCommands() { return Commands{systemRun, systemRunOutput, systemRunInput, systemLookPath}; }

Commands& commands() {
  static Commands current = systemCommands();
  return current;
}

ScopedCommands::ScopedCommands(Commands replacement) : saved_(commands()) {
  Commands& c = commands();
  if (replacement.run) c.run = std::move(replacement.run);
  if (replacement.runOutput) c.runOutput = std::move(replacement.runOutput);
  if (replacement.runInput) c.runInput = std::move(replacement.runInput);
  if (replacement.lookPath) c.lookPath = std::move(replacement.lookPath);
}

ScopedCommands::~ScopedCommands() { commands() = std::move(saved_); }

rt::Error run(const std::string& program, const Args& args) { return commands().run(program, args); }
rt::Result<std::string> runOutput(const std::string& program, const Args& args) {
  return commands().runOutput(program, args);
}
rt::Error runInput(const std::string& program, const Args& args, const std::string& input) {
  return commands().runInput(program, args, input);
}
bool lookPath(const std::string& program) { return commands().lookPath(program); }

bool isExistsErr(const rt::Error& err) {
  if (!err) return false;
  std::string text = rt::to_lower(err.message());
  for (std::string_view needle : {"file exists", "already exists", "object already exists", "address already", "eexist"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace netcfg
