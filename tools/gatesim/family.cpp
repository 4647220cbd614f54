#include "tools/gatesim/family.hpp"

#include "pkg/rt/text.hpp"

namespace tools::gatesim {

Command Command::parse(std::string_view line) {
  Command c;
  auto words = rt::split_any(line, " \t");
  if (words.empty()) return c;
  c.Verb = rt::to_lower(words[0]);
  c.Args.assign(words.begin() + 1, words.end());
  return c;
}

rt::Result<std::unique_ptr<Family>> MakeFamily(const std::string& name, const FamilyEnv& env) {
  if (name == "h3c") return MakeH3c(env);
  return rt::fail(rt::errorf("family {} is not simulated", rt::quote(name)));
}

}  // namespace tools::gatesim
