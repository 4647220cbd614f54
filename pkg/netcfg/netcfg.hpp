#pragma once
// Host network configuration shared by the tunnel stacks: the command runner through which
// `ip`, `resolvectl` and `resolvconf` run, the "already exists" test, the query for the path
// the kernel currently takes to an address, and the checks applied to every route, address
// and domain text a gateway asks us to install before it becomes a command argument. The
// set-up built from these is in setup.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/ip.hpp"

namespace netcfg {

using Args = std::vector<std::string>;

// The command functions. They are replaceable so that tests can record or redirect the
// commands; the set must not be replaced while a session runs.
struct Commands {
  // Runs the program (found on the search path, own environment, no shell) and waits.
  // Failure: "<program> <args joined by spaces>: <cause>: <output trimmed>".
  std::function<rt::Error(const std::string& program, const Args& args)> Run;
  // Same, but returns the combined output, and on failure only the plain cause.
  std::function<rt::Result<std::string>(const std::string& program, const Args& args)> RunOutput;
  // Like run, with `input` on the program's standard input.
  std::function<rt::Error(const std::string& program, const Args& args, const std::string& input)> RunInput;
  // Whether the program is on the search path.
  std::function<bool(const std::string& program)> LookPath;
};

// The real functions: processes started with posix_spawnp.
Commands SystemCommands();
// The set in use.
Commands& CurrentCommands();

// Swaps in a replacement set for its lifetime (tests). Unset members keep the previous ones.
class ScopedCommands {
 public:
  explicit ScopedCommands(Commands replacement);
  ~ScopedCommands();
  ScopedCommands(const ScopedCommands&) = delete;
  ScopedCommands& operator=(const ScopedCommands&) = delete;

 private:
  Commands saved_;
};

// Shorthands for commands().run and the like.
rt::Error Run(const std::string& program, const Args& args);
rt::Result<std::string> RunOutput(const std::string& program, const Args& args);
rt::Error RunInput(const std::string& program, const Args& args, const std::string& input);
bool LookPath(const std::string& program);

// Whether a command failed only because what it adds is already there.
bool IsExistsErr(const rt::Error& err);

// The path the kernel takes to an address right now. Either part may be empty.
struct Path {
  std::string Via;  // next hop (normalised address text)
  std::string Dev;  // output device
};
// Asks `ip route get <addr>`; a failing command gives an empty Path.
Path DefaultRouteFor(const std::string& addr);
// The parsing half of defaultRouteFor: the word after every "dev" is the device, the word
// after every "via" the next hop (none when it is not an address); later words win.
Path ParseRouteGet(std::string_view output);

// The inverse commands of a configuration that goes in step by step: each step that changed
// the system adds what takes the change back, and a failure (or the end of the session)
// runs them last first, ignoring their errors, so exactly what succeeded is undone.
class UndoList {
 public:
  void Add(std::string program, Args args);
  void Add(std::function<void()> undo);
  void RunBackwards() const;
  // The list as a teardown that may run more than once.
  std::function<void()> Teardown() &&;

 private:
  std::vector<std::function<void()>> steps_;
};

// Checks for texts from the network before they reach a command line. Each accepts exactly
// the syntax of its kind and nothing else (in particular nothing that starts with '-').
// An address, or an address with "/" and a prefix length (IPv4 also takes a dotted
// contiguous netmask after the slash, as `ip` does).
bool IsIPv4Prefix(std::string_view s);
bool IsIPv6Prefix(std::string_view s);
bool IsIPv4Address(std::string_view s);
bool IsIPv6Address(std::string_view s);
// Letters, digits and hyphens in dot-separated labels of 1..63 characters, no label
// starting with '-', at most 253 characters; one trailing dot is allowed.
bool IsDomainName(std::string_view s);

// The prefix length of a contiguous IPv4 netmask (4-byte or IPv4-mapped form): 0.0.0.0
// gives 0, a mask with a one after a zero or without an IPv4 form gives none.
std::optional<int> MaskBits(const rt::IP& mask);

// Normalised text of an IPv4 or IPv6 address, or "" when s is not one.
std::string NormalizeIp(std::string_view s);

}  // namespace netcfg
