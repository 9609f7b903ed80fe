// The command line: -config PATH, -stage-update, -check (one or two leading hyphens).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tamiro {

struct Flags {
  std::string config;
  bool stageUpdate = false;
  bool check = false;
};

struct FlagsOutcome {
  Flags flags;
  // Set when the process should end now: 0 after -h, 2 after a bad command line. `message`
  // then holds what goes to standard error (the usage text included).
  std::optional<int> exitStatus;
  std::string message;
};

FlagsOutcome parseFlags(const std::vector<std::string>& args, const std::string& defaultConfig);

}  // namespace tamiro
