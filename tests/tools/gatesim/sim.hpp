#pragma once
// The simulator program under test, started through the shared launcher.
#include "tests/support/gatesim.hpp"

namespace gatesim_test {

using Sim = testsupport::GatesimProcess;
using SimOptions = testsupport::GatesimOptions;

inline SimOptions WithArgs(std::vector<std::string> args) { return SimOptions::WithArgs(std::move(args)); }

// The account every Sim has unless told otherwise.
inline const std::string User = SimOptions{}.User;
inline const std::string Password = SimOptions{}.Password;

}  // namespace gatesim_test
