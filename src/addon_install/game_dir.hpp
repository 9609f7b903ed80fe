// Where the game keeps its data on Linux: the `com.mojang` folder of the community launcher
// (mcpelauncher), native or Flatpak, or the folder the player names.
#pragma once

#include <string>
#include <vector>

#include "util/result.hpp"

namespace tamiro::addon_install {

struct GameDirSearch {
  std::string home;         // $HOME
  std::string xdgDataHome;  // $XDG_DATA_HOME; empty when unset
  std::string given;        // --game-dir; empty when not given
};

struct GameDir {
  std::string path;                 // the com.mojang folder
  std::vector<std::string> others;  // further usual places that hold one too
};

// The usual places, in the order they are tried.
std::vector<std::string> usualGameDirs(const GameDirSearch& search);

// The given folder (the com.mojang folder itself, or a launcher data folder holding
// games/com.mojang), else the first usual place that exists. The errors name every place looked.
Result<GameDir> findGameDir(const GameDirSearch& search);

}  // namespace tamiro::addon_install
