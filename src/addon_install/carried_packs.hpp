// The two packs this program installs: a folder holding behavior_pack/ and resource_pack/, as
// the add-on's build leaves them in addon/ and as the package puts them under /usr/share.
#pragma once

#include <string>
#include <vector>

#include "addon_install/manifest.hpp"
#include "util/result.hpp"

namespace tamiro::addon_install {

inline constexpr const char* kBehaviorPack = "behavior_pack";
inline constexpr const char* kResourcePack = "resource_pack";

struct CarriedPacks {
  std::string dir;
  PackId behavior, resource;
};

// The first of `places` that holds both packs. A place whose packs are not built (no compiled
// scripts or no icons yet) is an error that names the build step, as is finding none.
Result<CarriedPacks> findCarriedPacks(const std::vector<std::string>& places);

}  // namespace tamiro::addon_install
