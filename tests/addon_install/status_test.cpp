// tamiro-addon status: the game folder, the installed version against the carried one, the
// worlds by name with Tamiro active or not, and an exit status that says whether the installed
// version is the one the program carries. It only reads.
#include <gtest/gtest.h>

#include "game_fixture.hpp"

namespace tamiro::addon_install::test {
namespace {

using AddonStatus = GameFixture;

TEST_F(AddonStatus, TellsTheOlderVersionAndTheWorldsThatHaveIt) {
  const Snapshot before = snapshot(root_);

  const Outcome o = run({"status"});

  EXPECT_EQ(o.status, kExitFailure);
  EXPECT_EQ(o.out,
            "Game data: " + gameDir() + "\n"
            "This program's packs: " + packs() + "\n"
            "Installed: Tamiro 0.9.0\n"
            "  behaviour pack 0.9.0 in behavior_packs/Tamiro old\n"
            "  resource pack 0.9.0 in resource_packs/tamiro-rp\n"
            "This program carries Tamiro 1.0.0: the installed version is older. "
            "`tamiro-addon install` puts this program's version in its place.\n"
            "Worlds:\n"
            "  Креатив: Tamiro not active\n"
            "  Мой мир: Tamiro active (0.9.0)\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(AddonStatus, ExitsWithZeroOnlyForTheCarriedVersion) {
  struct Case {
    const char* name;
    const char* installedVersion;  // written over both installed packs; empty: none installed
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"older", "[0, 9, 0]", kExitFailure, "the installed version is older."},
      {"newer", "[2, 0, 0]", kExitFailure, "the installed version is newer."},
      {"the same", "[1, 0, 0]", kExitOk, "the installed version is that one.\n"},
      {"none", "", kExitFailure, "run `tamiro-addon install` to install it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.installedVersion == '\0') {
      stdfs::remove_all(gameDir() + "/behavior_packs/Tamiro old");
      stdfs::remove_all(gameDir() + "/resource_packs/tamiro-rp");
    } else {
      write(game("behavior_packs/Tamiro old/manifest.json"), manifest(kBehaviorUuid, c.installedVersion));
      write(game("resource_packs/tamiro-rp/manifest.json"), manifest(kResourceUuid, c.installedVersion));
    }
    const Outcome o = run({"status"});
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_NE(o.out.find("This program carries Tamiro 1.0.0: " + std::string(c.says)), std::string::npos)
        << o.out;
  }
}

TEST_F(AddonStatus, AfterInstallTheVersionIsTheCarriedOne) {
  ASSERT_EQ(run({"install"}).status, kExitOk);
  const Outcome o = run({"status"});
  EXPECT_EQ(o.status, kExitOk) << o.out;
  EXPECT_NE(o.out.find("Installed: Tamiro 1.0.0\n"), std::string::npos) << o.out;
  // The world still names the version it had; the game, not this program, changes that.
  EXPECT_NE(o.out.find("  Мой мир: Tamiro active (0.9.0)\n"), std::string::npos) << o.out;
}

// A world whose pack list the program cannot read is still listed, with the reason; one with
// no name file goes by its folder; a byte order mark before the list is no fault.
TEST_F(AddonStatus, WorldsItCannotFullyRead) {
  write(game("minecraftWorlds/Broken1=/levelname.txt"), "Сломанный");
  write(game("minecraftWorlds/Broken1=/world_behavior_packs.json"), "[{\"pack_id\": ");
  write(game("minecraftWorlds/NoName0=/world_behavior_packs.json"),
        "\xEF\xBB\xBF[{\"pack_id\": \"" + std::string(kBehaviorUuid) + "\", \"version\": [1, 0, 0]}]");

  const Outcome o = run({"status"});

  EXPECT_NE(o.out.find("  NoName0=: Tamiro active (1.0.0)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  Сломанный: its pack list cannot be read ("), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  Мой мир: Tamiro active (0.9.0)\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace tamiro::addon_install::test
