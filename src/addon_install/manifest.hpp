// A pack's identity as the game sees it: its manifest's header.uuid and header.version. Two
// pack folders hold the same pack when their uuids match, whatever the folders are called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tamiro::addon_install {

struct PackId {
  std::string uuid;                    // as written in the manifest
  std::vector<std::int64_t> version;  // [major, minor, patch]
};

// "1.0.0" for [1, 0, 0].
std::string versionText(const std::vector<std::int64_t>& version);

// The uuids the game compares without regard to letter case.
bool sameUuid(const std::string& a, const std::string& b);

// The text of a JSON file the game or a pack's author wrote, without the byte order mark some
// editors put first (the program's JSON reader takes none).
Result<std::string> readJsonText(const std::string& path);

// Reads `packDir`/manifest.json; fails when it is missing, is not JSON or has no uuid or
// version in its header.
Result<PackId> readManifest(const std::string& packDir);

}  // namespace tamiro::addon_install
