#pragma once
// A gateway family: the protocol a simulated gateway speaks. Each family binds its own
// listeners, keeps its own logins and tunnels, and sends its tunnels' packets to the shared
// backend; the fault commands are the same words for every family.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/rt/error.hpp"
#include "pkg/rt/log.hpp"
#include "pkg/rt/tls.hpp"
#include "tools/gatesim/http.hpp"

namespace tools::gatesim {

class Backend;
class Events;
struct Options;

// Sees each request before the gateway answers it and may answer it instead (a response),
// for tests running the simulator in their own process: they watch what clients ask and
// bring about faults no control command has. Tunnel handshakes come as requests with the
// method NET_EXTEND, their text as the client wrote it in the body; an answer other than 200
// refuses the tunnel with that status, a 200 with a body gives the tunnel those parameter
// lines (its address from IPADDRESS) instead of the gateway's own.
using Intercept = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct FamilyEnv {
  const Options* Opts = nullptr;
  ::tools::gatesim::Events* Events = nullptr;
  ::tools::gatesim::Backend* Backend = nullptr;
  rt::Logf Log;  // diagnostics for the operator (standard error)
  ::tools::gatesim::Intercept Intercept;             // none in the program
  std::optional<rt::CertKey> Cert;  // the TLS identity; none: self-signed at start
};

// One line from the control socket, split at spaces: "stall 5" -> {"stall", {"5"}}.
struct Command {
  std::string Verb;
  std::vector<std::string> Args;
  static Command parse(std::string_view line);
  // The one argument as seconds; -1 when it is missing or not a number.
  double Seconds() const;
};

class Family {
 public:
  virtual ~Family() = default;
  virtual std::string Name() const = 0;
  // Binds the listeners; returns their addresses, the main one first.
  virtual rt::Result<std::vector<std::string>> Start() = 0;
  // Closes the listeners and every connection, and waits for their tasks.
  virtual void Stop() = 0;
  // A control command; the text is what follows "ok " in the reply. Every family knows
  // "status", "drop", "expire", "close", "stall SECONDS" and "update KEY=VALUE...";
  // one that cannot do a fault says so in the error.
  virtual rt::Result<std::string> GetCommand(const Command& c) = 0;
};

// The simulated families, in the order of the tree's family list (families.txt): the folder
// tools/gatesim/<name> of each provides `tools::gatesim::<name>::MakeFamily`, and the build
// lists them (families.cpp, made from the list).
struct FamilyMaker {
  const char* Name;
  rt::Result<std::unique_ptr<Family>> (*Make)(const FamilyEnv& env);
};
std::span<const FamilyMaker> Families();
// "dptech, h3c or vone"
std::string FamilyChoices();
rt::Result<std::unique_ptr<Family>> MakeFamily(const std::string& name, const FamilyEnv& env);

}  // namespace tools::gatesim
