/*
 * Picks the folder to install from and reads its two manifests. The first place with both pack
 * folders is settled on: if it turns out unbuilt or a manifest cannot be read, that error is
 * returned and later places are not tried.
 */
#include "addon_install/carried_packs.hpp"

#include "util/fs.hpp"

namespace tamiro::addon_install {
namespace {

constexpr const char* kBuildHint =
    "Build them with `bash scripts/setup.sh addon` in the checkout, or name their folder with "
    "--packs DIR.";

// Files the add-on's full build makes (tools/build.mjs): without them the game would load a
// pack with no scripts or no textures.
constexpr const char* kBuiltFiles[] = {"behavior_pack/scripts/main.js",
                                       "behavior_pack/pack_icon.png",
                                       "resource_pack/pack_icon.png"};

// Built files are checked before the manifests, so an unbuilt checkout gets the error with the
// build hint rather than a complaint about a manifest.
Result<CarriedPacks> readPlace(const std::string& dir) {
  for (const char* file : kBuiltFiles) {
    if (!fs::exists(fs::join(dir, file)))
      return Error("The packs in " + dir + " are not built: " + file + " is missing. " + kBuildHint);
  }
  auto behavior = readManifest(fs::join(dir, kBehaviorPack));
  if (!behavior) return behavior.error();
  auto resource = readManifest(fs::join(dir, kResourcePack));
  if (!resource) return resource.error();
  return CarriedPacks{dir, std::move(*behavior), std::move(*resource)};
}

}  // namespace

Result<CarriedPacks> findCarriedPacks(const std::vector<std::string>& places) {
  for (const auto& dir : places) {
    // A place with only one of the two folders is passed over, so packs are never paired across
    // places.
    if (fs::isDirectory(fs::join(dir, kBehaviorPack)) && fs::isDirectory(fs::join(dir, kResourcePack)))
      return readPlace(dir);
  }
  std::string text = "Tamiro's packs were not found. Looked in:\n";
  for (const auto& dir : places) text += "  " + dir + "\n";
  return Error(text + kBuildHint);
}

}  // namespace tamiro::addon_install
