/*
 * Splits control-socket lines into commands and finds families by name in the list that Families()
 * returns.
 */
#include "tools/gatesim/family.hpp"

#include <string>

#include "pkg/rt/text.hpp"

namespace tools::gatesim {

Command Command::parse(std::string_view line) {
  Command c;
  auto words = rt::split_any(line, " \t");
  if (words.empty()) return c;
  // Only the verb is lowercased; the arguments keep their case.
  c.Verb = rt::to_lower(words[0]);
  c.Args.assign(words.begin() + 1, words.end());
  return c;
}

double Command::Seconds() const {
  if (Args.size() != 1) return -1;
  try {
    size_t used = 0;
    double secs = std::stod(Args[0], &used);
    // The whole argument must parse: "5" gives 5, but "5s" stops with used at 1 and gives -1. A
    // throw from stod, for text or an out-of-range value, also gives -1.
    return used == Args[0].size() ? secs : -1;
  } catch (...) {
    return -1;
  }
}

std::string FamilyChoices() {
  auto all = Families();
  std::string out;
  for (size_t i = 0; i < all.size(); i++) {
    // A comma goes before each later name and "or" before the last: three names give "a, b or c",
    // and one gives just itself.
    if (i > 0) out += i + 1 == all.size() ? " or " : ", ";
    out += all[i].Name;
  }
  return out;
}

rt::Result<std::unique_ptr<Family>> MakeFamily(const std::string& name, const FamilyEnv& env) {
  for (auto& f : Families())
    if (name == f.Name) return f.Make(env);
  return rt::fail(rt::errorf("family {} is not simulated", rt::quote(name)));
}

}  // namespace tools::gatesim
