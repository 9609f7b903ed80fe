// tamiro-sim's command line: the address forms a person copies from the log or the README, and
// the flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/simulator.hpp"

namespace tamiro::sim {
namespace {

// Runs tables of command-line input through `parseAddress` and `parseSimArgs` and compares the
// options or the exact error text. Addresses are tried alone first, with and without the ws scheme
// and path. Then come the defaults, one command line that sets many options at once, and the
// refusals, whose messages repeat the argument at fault.
TEST(SimArgs, AddressForms) {
  struct Case {
    std::string text, host;
    unsigned short port;  // 0: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", 8765},
      {"127.0.0.1:8765/ws", "127.0.0.1", 8765},
      {"ws://127.10.0.1:80/ws", "127.10.0.1", 80},
      {"[::1]:9000", "::1", 9000},
      {"ws://[::1]:9000/ws", "::1", 9000},
      {"localhost:8765", "localhost", 8765},
      {"127.0.0.1", "", 0},
      {"127.0.0.1:", "", 0},
      {":8765", "", 0},
      {"127.0.0.1:0", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:87x5", "", 0},
  };
  for (const auto& c : cases) {
    SimOptions o;
    const Status st = parseAddress(c.text, o);
    // Port 0 can mark a refusal in the table because it is itself refused as an address. IPv6
    // hosts lose their brackets, and 65536 is one past the largest port.
    EXPECT_EQ(st.ok(), c.port != 0) << c.text;
    if (!st.ok()) continue;
    EXPECT_EQ(o.host, c.host) << c.text;
    EXPECT_EQ(o.port, c.port) << c.text;
  }
}

TEST(SimArgs, FlagsAndDefaults) {
  auto defaults = parseSimArgs({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->host, "127.0.0.1");
  EXPECT_EQ(defaults->port, 8765);
  EXPECT_EQ(defaults->name, "Steve");
  EXPECT_FALSE(defaults->plain);
  EXPECT_FALSE(defaults->showBridge);
  EXPECT_FALSE(defaults->pieces);
  EXPECT_TRUE(defaults->script.empty());
  EXPECT_EQ(defaults->pttKey, 119);

  // Mixes the accepted spellings: one dash or two, and a value after `=` or as the next argument.
  // The address stands alone, without a flag.
  auto all = parseSimArgs({"--name", "Алекс", "-plain", "--show-bridge", "--pieces", "--script=s.txt", "--timeout", "7",
                           "--world=w-9", "--ptt-key=6", "127.0.0.2:9999"});
  ASSERT_TRUE(all.ok()) << all.error().text;
  EXPECT_EQ(all->name, "Алекс");
  EXPECT_TRUE(all->plain);
  EXPECT_TRUE(all->showBridge);
  EXPECT_TRUE(all->pieces);
  EXPECT_EQ(all->script, "s.txt");
  EXPECT_EQ(all->timeout, std::chrono::seconds(7));
  EXPECT_EQ(all->worldId, "w-9");
  EXPECT_EQ(all->pttKey, 6);
  EXPECT_EQ(all->host, "127.0.0.2");
  EXPECT_EQ(all->port, 9999);
}

TEST(SimArgs, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A number must fill its whole argument, so `5s` is refused and not read as 5. A switch takes no
  // value, which makes `--plain=yes` an unknown flag, and an empty value after `=` differs from a
  // missing one.
  const Case cases[] = {
      {{"--frobnicate"}, "unknown flag: --frobnicate"},
      {{"--name"}, "flag needs a value: --name"},
      {{"--name="}, "--name must not be empty"},
      {{"--timeout", "0"}, "--timeout takes a positive number of seconds: 0"},
      {{"--timeout", "5s"}, "--timeout takes a positive number of seconds: 5s"},
      {{"--plain=yes"}, "unknown flag: --plain=yes"},
      {{"127.0.0.1:1", "127.0.0.1:2"}, "more than one address: 127.0.0.1:2"},
      {{"localhost"}, "address without a port: localhost"},
      {{"--ptt-key", "255"}, "--ptt-key takes the service's ptt_key, 1 to 254: 255"},
      {{"--ptt-key=F8"}, "--ptt-key takes the service's ptt_key, 1 to 254: F8"},
  };
  for (const auto& c : cases) {
    auto r = parseSimArgs(c.args);
    // The error is read next, so an accepted command line has to stop the test here.
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
}

}  // namespace
}  // namespace tamiro::sim
