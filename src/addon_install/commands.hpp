// tamiro-addon's commands, `install` and `status`, from the command line to the texts and the
// exit status (0 done, 1 failed, 2 bad command line). Runs on the caller's thread and blocks
// on the file system only.
#pragma once

#include <string>
#include <vector>

namespace tamiro::addon_install {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Environment {
  std::string home;                    // $HOME
  std::string xdgDataHome;             // $XDG_DATA_HOME, empty when unset
  std::vector<std::string> packPlaces;  // where the carried packs may be, unless --packs says
};

struct Outcome {
  int status = kExitOk;
  std::string out, err;  // standard output and standard error
};

// `args` without the program's name.
Outcome runCommand(const std::vector<std::string>& args, const Environment& env);

}  // namespace tamiro::addon_install
