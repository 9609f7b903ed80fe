// A made-up home for tamiro-addon: the packs the program carries (Tamiro 1.0.0) and the
// launcher's game folder with two worlds, "Мой мир" with Tamiro active and "Креатив" without,
// an older Tamiro (0.9.0) installed under folder names of its own, and packs of others,
// one of them in a folder called "Tamiro". Removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "addon_install/commands.hpp"

namespace tamiro::addon_install::test {

namespace stdfs = std::filesystem;

inline constexpr const char* kBehaviorUuid = "6d1c7e2a-3b4f-4c5d-9e6f-7a8b9c0d1e2f";
inline constexpr const char* kResourceUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
inline constexpr const char* kOtherUuid = "f0e1d2c3-b4a5-4968-8776-655443322110";

// Path (relative, "/" after folders) to content and modification time of every entry below a
// folder: equal snapshots mean nothing there was written.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot snapshot(const stdfs::path& dir) {
  Snapshot out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const std::string rel = stdfs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    out[rel] = content + "@" + std::to_string(e.last_write_time().time_since_epoch().count());
  }
  return out;
}

// The same without the modification times: the packs' files as copied.
inline Snapshot contents(const stdfs::path& dir) {
  Snapshot out = snapshot(dir);
  for (auto& [path, value] : out) value = value.substr(0, value.rfind('@'));
  return out;
}

inline std::string manifest(const std::string& uuid, const std::string& version) {
  return R"({"format_version": 2, "header": {"name": "pack.name", "uuid": ")" + uuid +
         R"(", "version": )" + version + R"(, "min_engine_version": [1, 26, 50]}, "modules": []})";
}

class GameFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (stdfs::temp_directory_path() / "tamiro-addon-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    populate();
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Makes the fixture afresh in the same folder, for tables of cases.
  void reset() {
    for (const auto& e : stdfs::directory_iterator(root_)) stdfs::remove_all(e.path());
    populate();
  }

  void populate() {
    // What the program carries.
    write("packs/behavior_pack/manifest.json", manifest(kBehaviorUuid, "[1, 0, 0]"));
    write("packs/behavior_pack/scripts/main.js", "import './bridge.js';\n");
    write("packs/behavior_pack/scripts/bridge.js", "export {};\n");
    write("packs/behavior_pack/pack_icon.png", "PNG behaviour 1.0.0");
    write("packs/resource_pack/manifest.json", manifest(kResourceUuid, "[1, 0, 0]"));
    write("packs/resource_pack/pack_icon.png", "PNG resources 1.0.0");
    write("packs/resource_pack/textures/entity/tamiro/happy.png", "PNG happy");
    // The older Tamiro, with a file the new version no longer has.
    write(game("behavior_packs/Tamiro old/manifest.json"), manifest(kBehaviorUuid, "[0, 9, 0]"));
    write(game("behavior_packs/Tamiro old/scripts/main.js"), "old main\n");
    write(game("behavior_packs/Tamiro old/scripts/legacy.js"), "gone in 1.0.0\n");
    write(game("resource_packs/tamiro-rp/manifest.json"), manifest(kResourceUuid, "[0, 9, 0]"));
    // Others' packs: one in a folder called Tamiro, one whose manifest is not JSON.
    write(game("behavior_packs/Tamiro/manifest.json"), manifest(kOtherUuid, "[3, 1, 4]"));
    write(game("behavior_packs/Tamiro/scripts/main.js"), "someone else's\n");
    write(game("behavior_packs/broken/manifest.json"), "{ // a comment\n}");
    write(game("resource_packs/vanilla_plus/manifest.json"), manifest(kOtherUuid, "[1, 2, 3]"));
    // The worlds; the game writes uuids in either case.
    write(game("minecraftWorlds/AbCdEf0=/levelname.txt"), "Мой мир\n");
    write(game("minecraftWorlds/AbCdEf0=/level.dat"), std::string("\x0a\x00\x00\x00level", 9));
    write(game("minecraftWorlds/AbCdEf0=/db/CURRENT"), "MANIFEST-000001\n");
    write(game("minecraftWorlds/AbCdEf0=/world_behavior_packs.json"),
          R"([{"pack_id": ")" + std::string(kOtherUuid) + R"(", "version": [3, 1, 4]},)"
          R"( {"pack_id": "6D1C7E2A-3B4F-4C5D-9E6F-7A8B9C0D1E2F", "version": [0, 9, 0]}])");
    write(game("minecraftWorlds/AbCdEf0=/world_resource_packs.json"),
          R"([{"pack_id": ")" + std::string(kResourceUuid) + R"(", "version": [0, 9, 0]}])");
    write(game("minecraftWorlds/XyZ12aa=/levelname.txt"), "Креатив");
    write(game("minecraftWorlds/XyZ12aa=/level.dat"), "level");
    write(game("minecraftWorlds/XyZ12aa=/world_behavior_packs.json"),
          R"([{"pack_id": ")" + std::string(kOtherUuid) + R"(", "version": [3, 1, 4]}])");
  }

  void write(const std::string& rel, const std::string& content) {
    const stdfs::path path = stdfs::path(root_) / rel;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string home() const { return root_ + "/home"; }
  std::string gameDir() const { return home() + "/.local/share/mcpelauncher/games/com.mojang"; }
  std::string packs() const { return root_ + "/packs"; }
  // A path below the game folder, relative to the fixture's root.
  static std::string game(const std::string& rel) {
    return "home/.local/share/mcpelauncher/games/com.mojang/" + rel;
  }

  Environment env() const { return Environment{home(), "", {packs()}}; }
  Outcome run(std::vector<std::string> args) const { return runCommand(args, env()); }

  std::string root_;
};

}  // namespace tamiro::addon_install::test
