#pragma once
// Outside programs, started with separate arguments and never through a shell.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"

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

}  // namespace rt
