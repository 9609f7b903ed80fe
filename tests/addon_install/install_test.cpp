// tamiro-addon install over the fixture game folder: replacing an older Tamiro, installing it
// again, a first install, repairing a half-install, read-only folders that leave all as it
// was, and a file system that cannot swap folders, where a failed install says what it left. Everything but Tamiro's own pack folders, the worlds above all, must stay unwritten.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "game_fixture.hpp"
#include "renames.hpp"
#include "support/read_only_dir.hpp"

namespace tamiro::addon_install::test {
namespace {

// The snapshot without the folders Tamiro's packs may be in.
Snapshot withoutTamiro(Snapshot s, const std::vector<std::string>& folders) {
  std::erase_if(s, [&](const auto& entry) {
    for (const auto& folder : folders)
      if (entry.first.starts_with(folder + "/")) return true;
    return false;
  });
  return s;
}

bool hasLeftovers(const std::string& gameDir) {
  for (const char* packs : {"behavior_packs", "resource_packs"}) {
    if (!stdfs::exists(stdfs::path(gameDir) / packs)) continue;
    for (const auto& e : stdfs::directory_iterator(stdfs::path(gameDir) / packs))
      if (e.path().filename().string().starts_with(".tamiro-install-")) return true;
  }
  return false;
}

using AddonInstall = GameFixture;

TEST_F(AddonInstall, ReplacesTheOlderTamiroInItsFoldersAndWritesNothingElse) {
  const std::vector<std::string> tamiro = {"behavior_packs/Tamiro old", "resource_packs/tamiro-rp"};
  const Snapshot before = snapshot(gameDir());

  const Outcome o = run({"install"});

  ASSERT_EQ(o.status, kExitOk) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(contents(gameDir() + "/behavior_packs/Tamiro old"), contents(packs() + "/behavior_pack"));
  EXPECT_EQ(contents(gameDir() + "/resource_packs/tamiro-rp"), contents(packs() + "/resource_pack"));
  EXPECT_EQ(withoutTamiro(snapshot(gameDir()), tamiro), withoutTamiro(before, tamiro));
  EXPECT_FALSE(hasLeftovers(gameDir()));
  EXPECT_EQ(o.out.rfind("Game data: " + gameDir() + "\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("Behaviour pack: Tamiro 0.9.0 replaced by 1.0.0 in behavior_packs/Tamiro old\n"),
            std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Resource pack: Tamiro 0.9.0 replaced by 1.0.0 in resource_packs/tamiro-rp\n"),
            std::string::npos) << o.out;
  // The next two steps: activating it with cheats on, and the line to type.
  EXPECT_NE(o.out.find("Activate Cheats"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("/connect 127.0.0.1:8765/ws\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("already have it active: Мой мир\n"), std::string::npos) << o.out;
}

TEST_F(AddonInstall, AgainLeavesTheSamePacksAndSaysSo) {
  ASSERT_EQ(run({"install"}).status, kExitOk);
  const Snapshot first = contents(gameDir());

  const Outcome again = run({"install"});

  ASSERT_EQ(again.status, kExitOk) << again.err;
  EXPECT_EQ(contents(gameDir()), first);
  EXPECT_NE(again.out.find("Behaviour pack: Tamiro 1.0.0 reinstalled in behavior_packs/Tamiro old\n"),
            std::string::npos) << again.out;
  EXPECT_FALSE(hasLeftovers(gameDir()));
}

// A first install takes the folder name "Tamiro" only where no other pack has it, and makes
// the packs folders a game that never imported a pack does not have yet.
TEST_F(AddonInstall, FirstInstallNeverTakesAnotherPacksFolder) {
  stdfs::remove_all(gameDir() + "/behavior_packs/Tamiro old");
  stdfs::remove_all(gameDir() + "/resource_packs");
  const Snapshot foreign = snapshot(gameDir() + "/behavior_packs/Tamiro");

  const Outcome o = run({"install"});

  ASSERT_EQ(o.status, kExitOk) << o.err;
  EXPECT_EQ(snapshot(gameDir() + "/behavior_packs/Tamiro"), foreign);
  EXPECT_EQ(contents(gameDir() + "/behavior_packs/Tamiro 2"), contents(packs() + "/behavior_pack"));
  EXPECT_EQ(contents(gameDir() + "/resource_packs/Tamiro"), contents(packs() + "/resource_pack"));
  EXPECT_NE(o.out.find("Behaviour pack: Tamiro 1.0.0 installed in behavior_packs/Tamiro 2\n"),
            std::string::npos) << o.out;
}

// Each half-install is named by status, and install leaves one whole Tamiro behind.
TEST_F(AddonInstall, RepairsAHalfInstall) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"resource pack missing", [&] { stdfs::remove_all(gameDir() + "/resource_packs/tamiro-rp"); },
       "the behaviour pack is there, the resource pack is missing"},
      {"behaviour pack missing",
       [&] { stdfs::remove_all(gameDir() + "/behavior_packs/Tamiro old"); },
       "the resource pack is there, the behaviour pack is missing"},
      {"leftover of an interrupted install",
       [&] { write(game("behavior_packs/.tamiro-install-Ab12Cd/scripts/main.js"), "half"); },
       "behavior_packs/.tamiro-install-Ab12Cd is left over from an interrupted install"},
      {"second copy",
       [&] {
         write(game("resource_packs/tamiro-rp 2/manifest.json"), manifest(kResourceUuid, "[0, 8, 0]"));
       },
       "a second copy in resource_packs/tamiro-rp 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.damage();

    const Outcome before = run({"status"});
    EXPECT_EQ(before.status, kExitFailure);
    EXPECT_NE(before.out.find("It is half-installed:\n  - " + std::string(c.fault) + "\n"),
              std::string::npos) << before.out;
    EXPECT_NE(before.out.find("`tamiro-addon install` repairs it."), std::string::npos);

    const Outcome installed = run({"install"});
    ASSERT_EQ(installed.status, kExitOk) << installed.err;
    const Outcome after = run({"status"});
    EXPECT_EQ(after.status, kExitOk) << after.out;
    EXPECT_EQ(after.out.find("half-installed"), std::string::npos) << after.out;
    EXPECT_FALSE(hasLeftovers(gameDir()));
    EXPECT_TRUE(stdfs::exists(gameDir() + "/behavior_packs/Tamiro/scripts/main.js"));
    EXPECT_TRUE(stdfs::exists(gameDir() + "/resource_packs/vanilla_plus/manifest.json"));
  }
}

// Either packs folder refusing new entries stops the install before anything changed: the
// behaviour pack is never replaced without its resource pack.
TEST_F(AddonInstall, ReadOnlyFolderChangesNothing) {
  for (const char* refusing : {"behavior_packs", "resource_packs"}) {
    SCOPED_TRACE(refusing);
    const Snapshot before = snapshot(gameDir());
    Outcome o;
    std::string refusal;
    {
      ::tamiro::test::ReadOnlyDir readOnly(gameDir() + "/" + refusing);
      ASSERT_EQ(readOnly.failure(), "");
      refusal = readOnly.refusal();
      o = run({"install"});
    }
    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("tamiro-addon: Could not write into " + gameDir() + "/" + refusing + ": ", 0), 0u)
        << o.err;
    EXPECT_NE(o.err.find(refusal), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("\nNothing was changed."), std::string::npos) << o.err;
    EXPECT_EQ(snapshot(gameDir()), before);
  }
}


// Where folders cannot be swapped, the old pack is moved aside for the new one and back when the
// new one cannot follow. Whether it got back decides what the failure may claim; where it did
// not, the message names where it is, whole, and installing again repairs the game folder.
TEST_F(AddonInstall, FailedReplaceWithoutSwapSaysWhatItLeft) {
  struct Case {
    const char* name;
    const char* target;  // the folder the new pack cannot be renamed onto
    bool wayBack;        // whether the old pack may be renamed back onto it
    const char* told;    // the line after the error
  };
  const Case cases[] = {
      {"behaviour pack put back", "behavior_packs/Tamiro old", true, "Nothing was changed."},
      {"behaviour pack left aside", "behavior_packs/Tamiro old", false,
       "The old behaviour pack could not be put back: rename "},
      {"resource pack put back", "resource_packs/tamiro-rp", true,
       "Only the behaviour pack was replaced; run `tamiro-addon install` again."},
      {"resource pack left aside", "resource_packs/tamiro-rp", false,
       "Only the behaviour pack was replaced, and the old resource pack could not be put back: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string target = gameDir() + "/" + c.target;
    const bool resource = std::string(c.target).starts_with("resource_packs/");
    const Snapshot before = snapshot(gameDir());
    const Snapshot oldPack = contents(target);
    Outcome o;
    {
      RefusedRenames refused([&](const std::string& from, const std::string& to) {
        return to == target && !(c.wayBack && from.ends_with(".old"));
      });
      o = run({"install"});
    }

    EXPECT_EQ(o.status, kExitFailure);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("\n" + std::string(c.told)), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Nothing was changed") != std::string::npos, c.wayBack && !resource) << o.err;
    if (resource) {
      EXPECT_EQ(contents(gameDir() + "/behavior_packs/Tamiro old"), contents(packs() + "/behavior_pack"));
    }
    if (c.wayBack) {
      EXPECT_EQ(contents(target), oldPack);
      if (!resource) {
        EXPECT_EQ(snapshot(gameDir()), before);
      }
      EXPECT_FALSE(hasLeftovers(gameDir()));
    } else {
      EXPECT_FALSE(stdfs::exists(target));
      const std::string at = "\nIt is now in ", then = "; run `tamiro-addon install` again.\n";
      const auto from = o.err.find(at), to = o.err.find(then);
      ASSERT_NE(from, std::string::npos) << o.err;
      ASSERT_NE(to, std::string::npos) << o.err;
      EXPECT_EQ(contents(o.err.substr(from + at.size(), to - from - at.size())), oldPack) << o.err;
    }

    const Outcome again = run({"install"});
    ASSERT_EQ(again.status, kExitOk) << again.err;
    EXPECT_EQ(run({"status"}).status, kExitOk);
    EXPECT_FALSE(hasLeftovers(gameDir()));
  }
}

}  // namespace
}  // namespace tamiro::addon_install::test
