// Where tamiro-addon looks for the game and for its packs, and what it says when it cannot
// go on: no game folder (naming every place looked), a folder that is not the game's, packs
// that are not built or not found, and bad command lines.
#include <gtest/gtest.h>

#include "addon_install/game_dir.hpp"
#include "addon_install/manifest.hpp"
#include "game_fixture.hpp"

namespace tamiro::addon_install::test {
namespace {

using AddonErrors = GameFixture;

TEST_F(AddonErrors, EachStopsWithItsMessageAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::vector<std::string> says;  // each in standard error
  };
  const std::string flatpak =
      home() + "/.var/app/io.mrarm.mcpelauncher/data/mcpelauncher/games/com.mojang";
  const std::vector<Case> cases = {
      {"no game folder", [&] { stdfs::remove_all(home()); }, {"status"},
       {"The game's data folder was not found. Looked in:\n  " + gameDir() + "\n  " + flatpak + "\n",
        "--game-dir DIR"}},
      {"given folder missing", [] {}, {"install", "--game-dir", root_ + "/nowhere"},
       {"The folder " + root_ + "/nowhere does not exist."}},
      {"given folder not the game's", [] {}, {"install", "--game-dir", packs()},
       {"The folder " + packs() + " does not look like the game's data folder"}},
      {"packs not built", [&] { stdfs::remove(packs() + "/behavior_pack/scripts/main.js"); },
       {"install"},
       {"The packs in " + packs() + " are not built: behavior_pack/scripts/main.js is missing.",
        "bash scripts/setup.sh addon"}},
      {"packs not found", [] {}, {"install", "--packs", root_ + "/elsewhere"},
       {"Tamiro's packs were not found. Looked in:\n  " + root_ + "/elsewhere\n", "--packs DIR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    const Snapshot before = snapshot(root_);
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("tamiro-addon: ", 0), 0u) << o.err;
    for (const auto& text : c.says) EXPECT_NE(o.err.find(text), std::string::npos) << o.err;
    EXPECT_EQ(snapshot(root_), before);
  }
}

TEST_F(AddonErrors, BadCommandLinesExitWithTwoAndTheUsage) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"uninstall"}, {"install", "--game-dir"}, {"status", "--force"},
      {"install", "--packs", "a", "--packs", "b"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    const Outcome o = run(args);
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("usage:\n  tamiro-addon install"), std::string::npos) << o.err;
  }
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, kExitOk);
  EXPECT_EQ(help.out.rfind("usage:\n", 0), 0u);
}

// The launcher's usual places in order, the Flatpak one when the native one is missing, a note
// of a second one, and --game-dir naming the launcher's data folder instead of com.mojang.
TEST_F(AddonErrors, FindsTheGameFolder) {
  const std::string flatpak =
      home() + "/.var/app/io.mrarm.mcpelauncher/data/mcpelauncher/games/com.mojang";
  EXPECT_EQ(usualGameDirs({home(), "", ""}), (std::vector<std::string>{gameDir(), flatpak}));
  EXPECT_EQ(usualGameDirs({home(), root_ + "/xdg", ""}),
            (std::vector<std::string>{root_ + "/xdg/mcpelauncher/games/com.mojang", gameDir(), flatpak}));

  stdfs::create_directories(flatpak);
  auto both = findGameDir({home(), "", ""});
  ASSERT_TRUE(both) << both.error().text;
  EXPECT_EQ(both->path, gameDir());
  EXPECT_EQ(both->others, std::vector<std::string>{flatpak});
  EXPECT_NE(run({"status"}).out.find("  (also found " + flatpak + ";"), std::string::npos);

  stdfs::remove_all(home() + "/.local");
  auto onlyFlatpak = findGameDir({home(), "", ""});
  ASSERT_TRUE(onlyFlatpak);
  EXPECT_EQ(onlyFlatpak->path, flatpak);

  auto launcherData = findGameDir({home(), "", home() + "/.var/app/io.mrarm.mcpelauncher/data/mcpelauncher"});
  ASSERT_TRUE(launcherData);
  EXPECT_EQ(launcherData->path, flatpak);
}

// The add-on's own manifests, as the checkout holds them, are what identifies Tamiro.
TEST(AddonManifests, TheAddonsPacksHaveTwoIdentities) {
  auto behavior = readManifest(std::string(TAMIRO_SOURCE_DIR) + "/addon/behavior_pack");
  auto resource = readManifest(std::string(TAMIRO_SOURCE_DIR) + "/addon/resource_pack");
  ASSERT_TRUE(behavior) << behavior.error().text;
  ASSERT_TRUE(resource) << resource.error().text;
  EXPECT_FALSE(sameUuid(behavior->uuid, resource->uuid));
  EXPECT_EQ(behavior->version.size(), 3u);
  EXPECT_EQ(resource->version.size(), 3u);
}

}  // namespace
}  // namespace tamiro::addon_install::test
