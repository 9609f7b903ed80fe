// What of Tamiro the game's data folder holds: its packs (found by the uuids of the packs this
// program carries, whatever their folders are called), folders an interrupted install left,
// and the worlds that have the behaviour pack active. Only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addon_install/carried_packs.hpp"
#include "addon_install/manifest.hpp"
#include "util/result.hpp"

namespace tamiro::addon_install {

inline constexpr const char* kBehaviorPacks = "behavior_packs";
inline constexpr const char* kResourcePacks = "resource_packs";
// New packs are copied into a folder named so beside the old one before they replace it.
inline constexpr std::string_view kTempPrefix = ".tamiro-install-";

struct InstalledPack {
  std::string folder;  // its name inside behavior_packs/ or resource_packs/
  PackId id;
};

struct World {
  std::string folder;  // under minecraftWorlds/
  std::string name;    // levelname.txt, or the folder when it has none
  // The version of Tamiro's behaviour pack in world_behavior_packs.json, when it is there.
  std::optional<std::vector<std::int64_t>> active;
  std::string problem;  // why its pack list could not be read
};

struct GameState {
  std::vector<InstalledPack> behavior, resource;  // by folder name
  std::vector<std::string> leftovers;  // "behavior_packs/.tamiro-install-…"
  std::vector<World> worlds;           // by name
};

Result<GameState> survey(const std::string& gameDir, const CarriedPacks& carried);

// What makes the installed Tamiro incomplete (one pack without the other, second copies,
// leftovers of an interrupted install); empty when nothing does.
std::vector<std::string> incompleteness(const GameState& state);

}  // namespace tamiro::addon_install
