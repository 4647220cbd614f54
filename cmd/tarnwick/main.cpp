/*
 * Starts the program with the arguments after its name and the providers from BuildProviders.
 */
#include <string>
#include <vector>

#include "cmd/tarnwick/app.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::tarnwick::Run(args, cmd::tarnwick::BuildProviders());
}
