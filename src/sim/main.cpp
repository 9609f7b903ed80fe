// tamiro-sim: try the companion without the game (see sim/simulator.hpp).
#include <cstdio>
#include <string>
#include <vector>

#include "sim/simulator.hpp"

// Parses the command line into options and hands them to the simulator; a bad line prints its
// error and the usage to stderr, while help goes to stdout and exits 0.
int main(int argc, char** argv) {
  using namespace tamiro::sim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = parseSimArgs(args);
  if (!options) {
    std::fprintf(stderr, "tamiro-sim: %s\n%s", options.error().text.c_str(), simUsage().c_str());
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(simUsage().c_str(), stdout);
    return kExitOk;
  }
  return runSimulator(*options);
}
