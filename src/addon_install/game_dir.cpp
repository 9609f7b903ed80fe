/*
 * Settles which com.mojang folder the installer works on. A folder the player named decides alone:
 * it is accepted or refused, and the usual places are not tried in its stead. Otherwise the usual
 * places are checked in order; the first that exists becomes the path and later ones are kept as
 * `others`.
 */
#include "addon_install/game_dir.hpp"

#include <algorithm>

#include "util/fs.hpp"

namespace tamiro::addon_install {
namespace {

constexpr const char* kLauncherGames = "mcpelauncher/games/com.mojang";
constexpr const char* kFlatpakData = ".var/app/io.mrarm.mcpelauncher/data";

// What a com.mojang folder holds once the game has run, or once packs were imported.
constexpr const char* kGameFolders[] = {"minecraftWorlds", "behavior_packs", "resource_packs"};

// One of the three folders is enough, as a game folder need not hold them all.
bool looksLikeGameDir(const std::string& dir) {
  return std::any_of(std::begin(kGameFolders), std::end(kGameFolders),
                     [&](const char* name) { return fs::isDirectory(fs::join(dir, name)); });
}

}  // namespace

std::vector<std::string> usualGameDirs(const GameDirSearch& search) {
  std::vector<std::string> dirs;
  const std::string dataHome = fs::join(search.home, ".local/share");
  // When XDG_DATA_HOME spells out the default, adding it too would list one folder twice, and
  // findGameDir would report it among `others`.
  if (!search.xdgDataHome.empty() && search.xdgDataHome != dataHome)
    dirs.push_back(fs::join(search.xdgDataHome, kLauncherGames));
  dirs.push_back(fs::join(dataHome, kLauncherGames));
  dirs.push_back(fs::join(fs::join(search.home, kFlatpakData), kLauncherGames));
  return dirs;
}

Result<GameDir> findGameDir(const GameDirSearch& search) {
  if (!search.given.empty()) {
    const std::string& given = search.given;
    if (!fs::isDirectory(given)) return Error("The folder " + given + " does not exist.");
    // Tried before `given` itself, so a launcher data folder resolves to the com.mojang folder
    // inside it.
    const std::string inside = fs::join(given, "games/com.mojang");
    if (fs::isDirectory(inside)) return GameDir{inside, {}};
    if (looksLikeGameDir(given)) return GameDir{given, {}};
    return Error("The folder " + given +
                 " does not look like the game's data folder: it holds none of "
                 "minecraftWorlds/, behavior_packs/, resource_packs/ or games/com.mojang/.");
  }
  GameDir found;
  for (const auto& dir : usualGameDirs(search)) {
    // Existing is enough here: looksLikeGameDir is asked only about a folder the player named, so
    // an empty com.mojang in a usual place is accepted.
    if (!fs::isDirectory(dir)) continue;
    if (found.path.empty()) found.path = dir;
    else found.others.push_back(dir);
  }
  if (!found.path.empty()) return found;
  std::string text = "The game's data folder was not found. Looked in:\n";
  for (const auto& dir : usualGameDirs(search)) text += "  " + dir + "\n";
  text +=
      "Start Minecraft once through its launcher, or name the folder with --game-dir DIR (the "
      "com.mojang folder, which holds minecraftWorlds/).";
  return Error(std::move(text));
}

}  // namespace tamiro::addon_install
