#pragma once
// The simulator program under test, started through the shared launcher.
#include "tests/support/gatesim.hpp"

namespace gatesim_test {

using Sim = testsupport::GatesimProcess;
using SimOptions = testsupport::GatesimOptions;

inline SimOptions with_args(std::vector<std::string> args) { return SimOptions::WithArgs(std::move(args)); }

// The account every Sim has unless told otherwise.
inline const std::string kUser = SimOptions{}.user;
inline const std::string kPassword = SimOptions{}.password;

}  // namespace gatesim_test
