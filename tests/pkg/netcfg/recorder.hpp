#pragma once
// Test support: swaps netcfg's command functions for a recorder for its lifetime, so a
// configuration's commands can be compared line by line without touching any network; or
// for one that runs only `ip` for real, inside a test's own namespace.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/netcfg/netcfg.hpp"

namespace testns {

using Lines = std::vector<std::string>;

// "program arg1 arg2 ..."
inline std::string Line(const std::string& program, const netcfg::Args& args) {
  std::string s = program;
  for (auto& a : args) s += " " + a;
  return s;
}

// Records every command instead of running it. `Fail` decides a command's fate by its line
// (no error by default); `RouteGet` is what `ip route get` prints; `OnPath` the programs
// that LookPath finds.
struct Recorder {
  Lines Cmds;
  std::vector<std::string> Inputs;
  std::function<rt::Error(const std::string&)> Fail = [](const std::string&) { return rt::Error(); };
  rt::Result<std::string> RouteGet = rt::fail(rt::Error("exit status 2"));
  std::set<std::string> OnPath;
  std::unique_ptr<netcfg::ScopedCommands> Scope;

  Recorder() {
    netcfg::Commands c;
    c.Run = [this](const std::string& p, const netcfg::Args& a) {
      Cmds.push_back(Line(p, a));
      auto err = Fail(Cmds.back());
      return err ? rt::Error(Cmds.back() + ": exit status 2: " + err.message()) : rt::Error();
    };
    c.RunOutput = [this](const std::string& p, const netcfg::Args& a) {
      Cmds.push_back(Line(p, a));
      return RouteGet;
    };
    c.RunInput = [this](const std::string& p, const netcfg::Args& a, const std::string& in) {
      Cmds.push_back(Line(p, a));
      Inputs.push_back(in);
      return Fail(Cmds.back());
    };
    c.LookPath = [this](const std::string& p) { return OnPath.count(p) > 0; };
    Scope = std::make_unique<netcfg::ScopedCommands>(std::move(c));
  }
  Lines Take() { return std::exchange(Cmds, {}); }
};

// Runs `ip` for real and only records the resolver programs, which must never reach the
// host's resolver; LookPath finds resolvectl alone.
struct RealIpOnly {
  Lines Resolver;
  std::unique_ptr<netcfg::ScopedCommands> Scope;

  RealIpOnly() {
    netcfg::Commands c;
    auto real = netcfg::SystemCommands();
    c.Run = [this, real](const std::string& p, const netcfg::Args& a) {
      if (p == "ip") return real.Run(p, a);
      Resolver.push_back(Line(p, a));
      return rt::Error();
    };
    c.RunInput = [this](const std::string& p, const netcfg::Args& a, const std::string&) {
      Resolver.push_back(Line(p, a));
      return rt::Error();
    };
    c.LookPath = [](const std::string& p) { return p == "resolvectl"; };
    Scope = std::make_unique<netcfg::ScopedCommands>(std::move(c));
  }
};

}  // namespace testns
