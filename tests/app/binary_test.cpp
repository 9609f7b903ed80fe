// The real binary: command line, configuration failures, log file, service start-up and end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/addon.hpp"
#include "support/files.hpp"
#include "support/game.hpp"
#include "support/http_stub.hpp"
#include "support/program.hpp"
#include "support/service.hpp"
#include "util/fs.hpp"

namespace tamiro::test {
namespace {

// Port 0 makes the system pick an unused port. The acceptor closes on return, which frees the
// number for the service to bind.
unsigned short freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// If stat fails, the zeroed struct gives mode 0, which matches neither 0700 nor 0600, so a missing
// file fails the comparison.
unsigned mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Trailing newlines go first, so "a\nb\n" gives "b". For a single line rfind returns npos, and
// npos + 1 wraps to 0, which returns the whole text.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

// Polls because the service needs time to bind after its process starts. The pauses add up to 200
// × 25 ms = 5 seconds before it gives up, plus the time the requests take.
bool waitHealthy(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    if (httpGet(port, "/health").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(Binary, CommandLineStatuses) {
  auto help = runProgram({{"-h"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Check APIs without starting Minecraft"), std::string::npos);
  auto bad = runProgram({{"-frobnicate"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -frobnicate"), std::string::npos);
  // A known flag with its value left out is a usage error too, with the same status 2 as an
  // unknown flag.
  EXPECT_EQ(runProgram({{"-config"}}).status, 2);
}

TEST(Binary, ConfigurationFailuresLeaveNothingBehind) {
  struct Case {
    std::string content;  // empty: no file at all
    std::string line;     // how the logged line ends
  };
  const Case cases[] = {
      {"", "No such file or directory"},
      {"{", "unexpected end of JSON input"},
      {R"({"listen":"127.0.0.1:1","mic_mode":"loud"})", "mic_mode: off, ptt or wake_word"},
      {R"({"listen":"127.0.0.1:1","ptt_key":255})", "invalid microphone settings"},
      {R"({"listen":"localhost:1"})", "listen must be a numeric loopback address"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string config = dir.file("config.json");
    // The first case writes nothing, so the program meets a path that does not exist rather than
    // an empty file.
    if (!c.content.empty()) writeFile(config, c.content);
    auto r = runProgram({{"-config", config}});
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_TRUE(r.err.ends_with(c.line + "\n")) << r.err;
    // "2006/01/02 15:04:05 " before the text
    ASSERT_GE(r.err.size(), 20u);
    // The size check above must stop the test first, or these indexes could run past the end.
    // Position 4 is the slash after the year, 10 the space between date and time, 19 the space
    // before the text.
    EXPECT_EQ(r.err[4], '/');
    EXPECT_EQ(r.err[10], ' ');
    EXPECT_EQ(r.err[19], ' ');
    // A refused configuration must stop the program before it creates its history folder or log
    // beside the file.
    EXPECT_FALSE(exists(dir.file("history")));
    EXPECT_FALSE(exists(dir.file("tamiro.log")));
  }
}

TEST(Binary, ServiceStartsAndAnswersHealth) {
  TempDir dir;
  const unsigned short port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  writeFile(dir.file("config.json"), R"({"listen":")" + listen + R"(","mic_mode":"off"})");
  ProgramOptions options{{"-config", dir.file("config.json")}};
  options.errFile = dir.file("stderr");
  RunningProgram service(options);
  ASSERT_TRUE(waitHealthy(port));
  EXPECT_EQ(httpGet(port, "/health").body, "{\"connected\":false,\"version\":\"0.3.1\"}\n");
  // One line for whoever started it, though the log file has the rest.
  char real[PATH_MAX];
  // The service prints its log path with symbolic links resolved, so the expected text needs the
  // resolved folder as well.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  // Compares the whole stream, so a second line on standard error fails the test.
  EXPECT_EQ(readWhole(dir.file("stderr")), "tamiro-native 0.3.1 listens on " + listen + "; in the game's chat: /connect " +
                                             listen + "/ws; log: " + real + "/tamiro.log\n");
  // Chat history and log are for the owner alone: 0700 lets only the owner enter the folder, 0600
  // lets only the owner read or write the file.
  EXPECT_EQ(mode(dir.file("history")), 0700u);
  EXPECT_EQ(mode(dir.file("tamiro.log")), 0600u);
  auto log = fs::readFile(dir.file("tamiro.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("Tamiro native bridge: /connect " + listen + "/ws\n"), std::string::npos);

  auto game = GameClient::connect(port);
  ASSERT_TRUE(game.ok());
  // The greeting shows that the service has taken the game's link, so the health answer read next
  // must say connected.
  ASSERT_TRUE((*game)->waitForTell("Тамиро: я здесь. Можно просто писать в чат."));
  EXPECT_EQ(httpGet(port, "/health").body, "{\"connected\":true,\"version\":\"0.3.1\"}\n");
  EXPECT_TRUE(service.running());
  // Nothing has been asked of a model yet, so libcurl (and the libraries it needs) is not loaded.
  const auto maps = fs::readFile("/proc/" + std::to_string(service.pid()) + "/maps");
  ASSERT_TRUE(maps.ok());
  EXPECT_EQ(maps->find("libcurl"), std::string::npos);
}

// Ctrl-C in a terminal (SIGINT) and `systemctl --user stop` (SIGTERM) end the service the
// same clean way: status 0, the game's link closed with a close message ("going away", 1001),
// and the reason as the log's last line.
TEST(Binary, SignalsEndTheServiceCleanly) {
  enum class Game { none, plain, encrypted };
  struct Case {
    int signal;
    const char* name;
    Game game;
  };
  // Both signals are tried with and without a game. The linked cases also differ in encryption, so
  // the close message is checked over a plain and an encrypted link.
  for (const Case c : {Case{SIGTERM, "SIGTERM", Game::plain}, Case{SIGINT, "SIGINT", Game::encrypted},
                       Case{SIGTERM, "SIGTERM", Game::none}, Case{SIGINT, "SIGINT", Game::none}}) {
    TempDir dir;
    const unsigned short port = freePort();
    writeFile(dir.file("config.json"),
              R"({"listen":"127.0.0.1:)" + std::to_string(port) + R"(","mic_mode":"off"})");
    RunningProgram service({{"-config", dir.file("config.json")}});
    ASSERT_TRUE(waitHealthy(port)) << c.name;
    std::unique_ptr<GameClient> game;
    if (c.game != Game::none) {
      GameClient::Options options;
      options.offerEncryption = c.game == Game::encrypted;
      auto joined = GameClient::connect(port, options);
      ASSERT_TRUE(joined.ok()) << joined.error().text;
      game = std::move(*joined);
      ASSERT_TRUE(game->waitForTell("Тамиро: я здесь. Можно просто писать в чат.")) << c.name;
    }

    // stop returns the exit status, so the process has ended and its log is complete before it is
    // read below.
    EXPECT_EQ(service.stop(c.signal), 0) << c.name;
    if (game) {
      EXPECT_TRUE(game->waitClosed()) << c.name;
      EXPECT_EQ(game->closeCode(), 1001) << c.name;
    }
    auto log = fs::readFile(dir.file("tamiro.log"));
    ASSERT_TRUE(log.ok());
    // The first 20 characters are the date and time with their spaces, as in "2006/01/02 15:04:05
    // "; the rest must match exactly.
    EXPECT_EQ(lastLine(*log).substr(20), std::string("Tamiro native bridge: stopped by ") + c.name) << *log;
    // The disconnect must be logged when a game was linked, and must not appear when none was.
    EXPECT_EQ(log->find("Minecraft disconnected") != std::string::npos, game != nullptr) << *log;
  }
}

// A stop does not wait for an answer under way: the link it would go to is closed at once, so
// the model call is abandoned and nothing is saved. The stand-in model never answers; waiting
// would take the call's whole 90-second limit.
TEST(Binary, AStopDropsTheAnswerUnderWay) {
  TempDir dir;
  // Declared before the service, so it is destroyed after it and the model's address stays served
  // for the service's whole life.
  HttpStub model([](const StubRequest&) {
    StubResponse r;
    r.action = StubResponse::Action::kHang;
    return r;
  });
  const unsigned short port = freePort();
  writeFile(dir.file("config.json"), R"({"listen":"127.0.0.1:)" + std::to_string(port) +
                                         R"(","mic_mode":"off","llm_url":")" + model.url("/v1/chat/completions") + R"("})");
  RunningProgram service({{"-config", dir.file("config.json")}});
  ASSERT_TRUE(waitHealthy(port));
  WorldAddon addon;
  GameClient::Options options;
  // attach fills in the options, so it must come before connect; bind needs the connected client
  // and comes after.
  addon.attach(options);
  auto game = GameClient::connect(port, options);
  ASSERT_TRUE(game.ok()) << game.error().text;
  addon.bind(**game);
  ASSERT_TRUE((*game)->waitForTell("Тамиро: я здесь. Можно просто писать в чат."));
  (*game)->chat("привет");
  // Waits up to about 400 × 25 ms = 10 seconds for the question to reach the model. Stopping
  // sooner could end the service before any answer was under way, and the test would prove
  // nothing.
  for (int i = 0; i < 400 && model.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(model.requests().size(), 1u) << "the question never reached the model";

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(service.stop(SIGTERM), 0);
  // 30 seconds leaves room for a slow machine, yet stays well below the 90 seconds that waiting
  // for the model would take.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30)) << "the stop waited for the answer";
  EXPECT_TRUE((*game)->waitClosed());
  auto log = fs::readFile(dir.file("tamiro.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(lastLine(*log).substr(20), "Tamiro native bridge: stopped by SIGTERM") << *log;
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("history")));
  // Must run while the client lives: `game` is declared after `addon`, so it is destroyed first at
  // the end of the test.
  addon.unbind();
}

// Port 0 lets the system choose: the line the player types must carry the port it chose.
TEST(Binary, ConnectHintNamesThePortActuallyBound) {
  TempDir dir;
  writeFile(dir.file("config.json"), R"({"listen":"127.0.0.1:0","mic_mode":"off"})");
  RunningProgram service({{"-config", dir.file("config.json")}});
  const std::string hint = "Tamiro native bridge: /connect 127.0.0.1:";
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    const auto log = fs::readFile(dir.file("tamiro.log"));
    if (const auto at = log.ok() ? log->find(hint) : std::string::npos; at != std::string::npos) {
      const auto end = log->find("/ws\n", at);
      if (end != std::string::npos) port = log->substr(at + hint.size(), end - at - hint.size());
    }
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(port.empty());
  ASSERT_NE(port, "0");
  // A number in the log is not enough: the service must also answer on it.
  EXPECT_TRUE(waitHealthy(static_cast<unsigned short>(std::stoul(port))));
}

// The status stays 0, as for a second start that finds the first one serving; the error is
// logged and said on standard error.
TEST(Binary, ListenFailureEndsWithStatus0AndTheErrorLoggedAndSaid) {
  TempDir dir;
  boost::asio::io_context ioc;
  // Stays open until the test ends, so the port is occupied for the program's whole run and its
  // bind must fail.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  writeFile(dir.file("config.json"), R"({"listen":")" + listen + R"(","mic_mode":"off"})");
  auto r = runProgram({{"-config", dir.file("config.json")}});
  EXPECT_EQ(r.status, 0);
  // The check ends at "bind: ", leaving the system's own wording of the reason open.
  EXPECT_TRUE(r.err.starts_with("tamiro-native: listen tcp " + listen + ": bind: ")) << r.err;
  auto log = fs::readFile(dir.file("tamiro.log"));
  ASSERT_TRUE(log.ok());
  EXPECT_NE(lastLine(*log).find("listen tcp " + listen + ": "), std::string::npos) << *log;
}

TEST(Binary, RelativeConfigPathPlacesFilesBesideIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  // Update staging with no address does nothing and wins over -check.
  writeFile(dir.file("sub/config.json"), R"({"listen":"127.0.0.1:1"})");
  // The relative path is resolved from the temporary folder the program runs in, not from the
  // folder of the tests.
  auto r = runProgram({{"-check", "-config", "sub/config.json", "-stage-update"}, {}, dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exists(dir.file("sub/history")));
  EXPECT_TRUE(exists(dir.file("sub/tamiro.log")));
  EXPECT_FALSE(exists(dir.file("sub/updates")));
  // The working folder differs from the config's folder here, so a history folder placed by
  // working folder would show up in this spot.
  EXPECT_FALSE(exists(dir.file("history")));
}

}  // namespace
}  // namespace tamiro::test
