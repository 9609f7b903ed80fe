// Copies the carried packs into the game's behavior_packs/ and resource_packs/. Each pack is
// first copied whole into a new folder beside its place; only when both copies are complete is
// each swapped with the Tamiro folder it replaces in one rename, so the game never sees half a
// pack, and a failure before that changes nothing. Other packs and the worlds are never
// touched; second copies of Tamiro's packs and leftovers of an interrupted install are removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addon_install/carried_packs.hpp"
#include "addon_install/survey.hpp"
#include "util/result.hpp"

namespace tamiro::addon_install {

struct PackInstall {
  std::string folder;  // where it now is, e.g. "behavior_packs/Tamiro"
  std::optional<std::vector<std::int64_t>> replaced;  // the version it replaced, if any
};

struct InstallReport {
  PackInstall behavior, resource;
  std::vector<std::string> removed;  // second copies and leftovers, relative to the game folder
};

// `before` is the survey of `gameDir` just made.
Result<InstallReport> install(const std::string& gameDir, const CarriedPacks& carried,
                              const GameState& before);

}  // namespace tamiro::addon_install
