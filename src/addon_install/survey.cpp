/*
 * Builds the picture of the game folder that install() acts on. survey() scans the two pack
 * folders for the carried packs' uuids, then reads each world's name and pack list. A pack folder
 * or world list that does not exist counts as empty, while a folder that cannot be listed fails
 * the whole survey. incompleteness() then judges the finished state without going back to the
 * disk.
 */
#include "addon_install/survey.hpp"

#include <algorithm>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace tamiro::addon_install {
namespace {

// One entry of a world's world_behavior_packs.json.
struct WorldPack {
  std::string pack_id;
  std::vector<std::int64_t> version;
  template <class V>
  void fields(V& v) {
    v("pack_id", pack_id);
    v("version", version);
  }
};

// The packs in `gameDir`/`packsFolder` with the uuid `uuid`, and the install leftovers there.
Status scanPacks(const std::string& gameDir, const char* packsFolder, const std::string& uuid,
                 std::vector<InstalledPack>& found, std::vector<std::string>& leftovers) {
  const std::string dir = fs::join(gameDir, packsFolder);
  if (!fs::isDirectory(dir)) return {};
  auto names = fs::listDir(dir);
  if (!names) return names.error();
  for (const auto& name : *names) {
    // Checked before the manifest: a leftover may be a complete copy with the matching uuid, and
    // would otherwise count as an installed pack.
    if (name.starts_with(kTempPrefix)) {
      leftovers.push_back(fs::join(packsFolder, name));
      continue;
    }
    // A folder without a readable manifest is not a pack the game loads, and not ours.
    auto id = readManifest(fs::join(dir, name));
    if (id && sameUuid(id->uuid, uuid)) found.push_back({name, std::move(*id)});
  }
  return {};
}

std::string trimmed(std::string text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  // Text of nothing but blanks gives npos and is erased whole, so readWorld keeps the folder's
  // name.
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

World readWorld(const std::string& dir, const std::string& folder, const std::string& uuid) {
  // Starts as a world named after its folder, without the pack; what is read below replaces that.
  World world{folder, folder, std::nullopt, ""};
  if (auto name = fs::readFile(fs::join(dir, "levelname.txt")); name && !trimmed(*name).empty())
    world.name = trimmed(*name);
  const std::string listPath = fs::join(dir, "world_behavior_packs.json");
  if (!fs::readFile(listPath)) return world;  // a world without packs has no list
  std::vector<WorldPack> packs;
  auto text = readJsonText(listPath);
  Status decoded = text ? json::decode(*text, packs) : Status(text.error());
  if (!decoded) {
    // A list that cannot be decoded is noted on this world alone, so the other worlds are still
    // surveyed.
    world.problem = decoded.error().text;
    return world;
  }
  // Should the uuid be listed twice, the later entry's version stays.
  for (const auto& pack : packs)
    if (sameUuid(pack.pack_id, uuid)) world.active = pack.version;
  return world;
}

Result<std::vector<World>> readWorlds(const std::string& gameDir, const std::string& uuid) {
  std::vector<World> worlds;
  const std::string dir = fs::join(gameDir, "minecraftWorlds");
  if (!fs::isDirectory(dir)) return worlds;
  auto folders = fs::listDir(dir);
  if (!folders) return folders.error();
  for (const auto& folder : *folders) {
    const std::string worldDir = fs::join(dir, folder);
    if (fs::isDirectory(worldDir)) worlds.push_back(readWorld(worldDir, folder, uuid));
  }
  // Worlds may share a name; the stable sort leaves those in the order they were listed.
  std::stable_sort(worlds.begin(), worlds.end(),
                   [](const World& a, const World& b) { return a.name < b.name; });
  return worlds;
}

}  // namespace

Result<GameState> survey(const std::string& gameDir, const CarriedPacks& carried) {
  GameState state;
  if (auto s = scanPacks(gameDir, kBehaviorPacks, carried.behavior.uuid, state.behavior,
                         state.leftovers);
      !s)
    return s.error();
  // Appends to the same `leftovers` as the scan above; each entry starts with its packs folder,
  // which tells them apart.
  if (auto s = scanPacks(gameDir, kResourcePacks, carried.resource.uuid, state.resource,
                         state.leftovers);
      !s)
    return s.error();
  auto worlds = readWorlds(gameDir, carried.behavior.uuid);
  if (!worlds) return worlds.error();
  state.worlds = std::move(*worlds);
  return state;
}

std::vector<std::string> incompleteness(const GameState& state) {
  std::vector<std::string> faults;
  if (state.behavior.empty() && state.resource.empty()) {
    // Nothing installed is not a half-install; leftovers alone still are.
  } else if (state.resource.empty()) {
    faults.push_back("the behaviour pack is there, the resource pack is missing");
  } else if (state.behavior.empty()) {
    faults.push_back("the resource pack is there, the behaviour pack is missing");
  }
  // Starts at 1 because the first copy is the one install() replaces; the rest are what it
  // removes. Three folders with the same uuid thus give two faults.
  for (const auto* copies : {&state.behavior, &state.resource})
    for (std::size_t i = 1; i < copies->size(); ++i)
      faults.push_back("a second copy in " +
                       fs::join(copies == &state.behavior ? kBehaviorPacks : kResourcePacks,
                                (*copies)[i].folder));
  for (const auto& leftover : state.leftovers)
    faults.push_back(leftover + " is left over from an interrupted install");
  return faults;
}

}  // namespace tamiro::addon_install
