/*
 * Checks how parseFlags reads a command line: the accepted spellings, where flags end, and what
 * happens on help or a mistake. An unset exit status means that the program goes on with the
 * flags; a set one means that it stops with that status and message.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace tamiro {
namespace {

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool stage, check;
  };
  // An explicitly empty -config= stays empty and does not fall back to the default path.
  const Case cases[] = {
      {{}, "/opt/config.json", false, false},
      {{"-config", "a.json"}, "a.json", false, false},
      {{"--config=b.json"}, "b.json", false, false},
      {{"-config=", "-check"}, "", false, true},
      {{"--check", "-stage-update"}, "/opt/config.json", true, true},
      {{"-check=false"}, "/opt/config.json", false, false},
      {{"-check", "rest", "-stage-update"}, "/opt/config.json", false, true},  // flags end at "rest"
      {{"--", "-check"}, "/opt/config.json", false, false},
  };
  for (const auto& c : cases) {
    const auto out = parseFlags(c.args, "/opt/config.json");
    ASSERT_FALSE(out.exitStatus) << out.message;
    EXPECT_EQ(out.flags.config, c.config);
    EXPECT_EQ(out.flags.stageUpdate, c.stage);
    EXPECT_EQ(out.flags.check, c.check);
  }
}

TEST(Flags, HelpAndMistakes) {
  const auto help = parseFlags({"-h"}, "/opt/config.json");
  ASSERT_TRUE(help.exitStatus);
  EXPECT_EQ(*help.exitStatus, 0);
  for (const char* text : {"Configuration file", "Download and verify an update for the launcher",
                           "Check APIs without starting Minecraft", "/opt/config.json"})
    EXPECT_NE(help.message.find(text), std::string::npos) << text;
  EXPECT_EQ(*parseFlags({"--help"}, "x").exitStatus, 0);

  // An unknown flag, a missing value, a value that is not a boolean and one dash too many.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-verbose"}, {"-config"}, {"-check=maybe"}, {"---check"}}) {
    const auto out = parseFlags(args, "x");
    ASSERT_TRUE(out.exitStatus) << args[0];
    // Status 2 keeps mistakes apart from a request for help, which ends with 0.
    EXPECT_EQ(*out.exitStatus, 2);
    EXPECT_NE(out.message.find("Usage of tamiro-native"), std::string::npos);
  }
  EXPECT_NE(parseFlags({"-verbose"}, "x").message.find("flag provided but not defined: -verbose"), std::string::npos);
}

}  // namespace
}  // namespace tamiro
