// tamiro-addon: installs the world add-on's packs into the game's data folder and tells what is
// installed there (see addon_install/commands.hpp).
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "addon_install/commands.hpp"
#include "util/fs.hpp"

namespace {

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string homeDir() {
  std::string home = environmentValue("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
      home = pw->pw_dir;
  }
  return home;
}

std::string programDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  return tamiro::fs::dirName(std::string(path, static_cast<std::size_t>(n)));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tamiro::addon_install;
  Environment env;
  env.home = homeDir();
  env.xdgDataHome = environmentValue("XDG_DATA_HOME");
  // The packs the package installs beside the program; run from the build tree, those of the
  // checkout it was built from.
  const std::string dir = programDir();
  const auto beside = std::filesystem::path(dir) / TAMIRO_ADDON_SHARE_FROM_BIN;
  env.packPlaces = {beside.lexically_normal().string()};
  if (dir == TAMIRO_BUILD_DIR) env.packPlaces.push_back(TAMIRO_ADDON_SOURCE_DIR);
  const Outcome outcome = runCommand(std::vector<std::string>(argv + 1, argv + argc), env);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  return outcome.status;
}
