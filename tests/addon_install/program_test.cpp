// The real tamiro-addon binary: its command line, exit statuses and standard streams, and the
// packs of this checkout found without --packs.
#include <gtest/gtest.h>

#include "game_fixture.hpp"
#include "support/program.hpp"

namespace tamiro::addon_install::test {
namespace {

using AddonProgram = GameFixture;

::tamiro::test::ProgramResult runBinary(const std::string& home, std::vector<std::string> args) {
  ::tamiro::test::ProgramOptions o;
  // Both variables that could lead to a game folder are set here, so the binary works below the
  // given home and not in the real home of whoever runs the tests.
  o.binary = TAMIRO_ADDON_BINARY;
  o.args = std::move(args);
  o.env = {{"HOME", home}, {"XDG_DATA_HOME", ""}};
  return ::tamiro::test::runProgram(o);
}

// One fixture goes through the whole sequence, so the order matters: status fails while 0.9.0 is
// installed against the carried 1.0.0, and succeeds only after the install between the two calls.
TEST_F(AddonProgram, InstallsAndTellsThroughItsStreamsAndStatus) {
  auto status = runBinary(home(), {"status", "--packs", packs()});
  EXPECT_EQ(status.status, kExitFailure);
  EXPECT_NE(status.out.find("the installed version is older."), std::string::npos) << status.out;

  auto installed = runBinary(home(), {"install", "--packs", packs()});
  EXPECT_EQ(installed.status, kExitOk) << installed.err;
  EXPECT_NE(installed.out.find("/connect 127.0.0.1:8765/ws"), std::string::npos);

  EXPECT_EQ(runBinary(home(), {"status", "--packs", packs()}).status, kExitOk);
  auto usage = runBinary(home(), {"frobnicate"});
  EXPECT_EQ(usage.status, kExitUsage);
  EXPECT_NE(usage.err.find("unknown command frobnicate"), std::string::npos) << usage.err;
  // No such folder exists below the fixture's root, so the game data cannot be found and the error
  // lists the places tried.
  auto missing = runBinary(root_ + "/nobody", {"status", "--packs", packs()});
  EXPECT_EQ(missing.status, kExitFailure);
  EXPECT_NE(missing.err.find("was not found. Looked in:"), std::string::npos) << missing.err;
}

// A developer's run from the build tree installs the checkout's own packs.
TEST_F(AddonProgram, FindsTheCheckoutsPacksWhenBuilt) {
  const stdfs::path addon = stdfs::path(TAMIRO_SOURCE_DIR) / "addon";
  // One file from each pack stands for a finished build; without either, the test is skipped
  // instead of failing.
  if (!stdfs::exists(addon / "behavior_pack/scripts/main.js") ||
      !stdfs::exists(addon / "resource_pack/pack_icon.png"))
    GTEST_SKIP() << "the add-on is not built (bash scripts/setup.sh addon)";
  // With the older Tamiro gone this is a first install. The fixture's foreign pack holds
  // behavior_packs/Tamiro, hence "Tamiro 2" below, while "Tamiro" is free in resource_packs.
  stdfs::remove_all(gameDir() + "/behavior_packs/Tamiro old");
  stdfs::remove_all(gameDir() + "/resource_packs/tamiro-rp");

  auto installed = runBinary(home(), {"install"});

  ASSERT_EQ(installed.status, kExitOk) << installed.err;
  EXPECT_NE(installed.out.find("This program's packs: " + addon.string() + "\n"), std::string::npos)
      << installed.out;
  EXPECT_EQ(contents(gameDir() + "/behavior_packs/Tamiro 2"), contents(addon / "behavior_pack"));
  EXPECT_EQ(contents(gameDir() + "/resource_packs/Tamiro"), contents(addon / "resource_pack"));
}

}  // namespace
}  // namespace tamiro::addon_install::test
