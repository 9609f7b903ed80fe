// Session start-up and link encryption against the stand-in game, over real sockets.
#include <gtest/gtest.h>

#include <future>

#include "link/session.hpp"
#include "support/connected.hpp"
#include "support/game.hpp"
#include "support/loop.hpp"
#include "support/service.hpp"

namespace tamiro::test {
namespace {

// The greeting for a service that does not require to be addressed. Tests wait for it as the sign
// that start-up went through, since a session that fails on the way closes without subscribing.
constexpr const char* kGreeting = "Тамиро: я здесь. Можно просто писать в чат.";

// Returns a shared pointer to the session, so the session stays alive after the local companion
// pointer is gone. The result is null when no companion is active, so callers assert on it before
// use.
std::shared_ptr<Session> active(Service& s) {
  auto companion = activeCompanion(s);
  return companion ? companion->session().shared_from_this() : nullptr;
}

// The parameter picks the frame kind in which the game sends its encrypted packets: false for
// text, true for binary.
class EncryptedLink : public ::testing::TestWithParam<bool> {};

TEST_P(EncryptedLink, StartsUpEncryptedAndRoutesEvents) {
  Service service;
  // The capture starts before the game connects, because the handshake line checked further down
  // is written during the connection.
  LogCapture log;
  GameClient::Options options;
  options.offerEncryption = true;
  options.encryptedAsBinary = GetParam();
  auto game = GameClient::connect(service.port(), options);
  ASSERT_TRUE(game.ok()) << game.error().text;
  auto& g = **game;
  EXPECT_EQ(g.subprotocol(), "com.microsoft.minecraft.wsencrypt");

  // The game reads the subscription and the greeting only through its own decryption.
  ASSERT_TRUE(g.waitForTell(kGreeting));
  EXPECT_TRUE(g.encrypted());
  ASSERT_EQ(g.subscriptions().size(), 1u);
  EXPECT_EQ(g.subscriptions()[0], R"({"eventName":"PlayerMessage"})");
  EXPECT_TRUE(log.contains("Minecraft handshake: subprotocol=\"com.microsoft.minecraft.wsencrypt\""));
  const auto lines = g.commandLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("enableencryption \"")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\" cfb8")) << lines[1];

  // Encrypted events, in the chosen frame kind, reach the handler: a bridge request gets the
  // first of three replies.
  auto companion = activeCompanion(service);
  ASSERT_TRUE(companion);
  // The call blocks until the bridge has its reply, and this thread must play the game meanwhile.
  // The async launch policy matters: a deferred task would start only at get(), and nextCommand
  // would wait for a command nobody had sent.
  auto request = std::async(std::launch::async, [&] {
    return runOn(service.loop(), [&] { return companion->bridge().rpc("context", boost::json::object()); });
  });
  auto bridge = g.nextCommand();
  ASSERT_TRUE(bridge);
  // The command line has words in front of its JSON, so the record is cut out from the first brace
  // on. Its id is needed because only a reply carrying the same id belongs to this request.
  auto record = json::parse(bridge->line.substr(bridge->line.find('{')));
  ASSERT_TRUE(record.ok() && record->is_object());
  const std::string id = json::stringMember(record->as_object(), "id").value_or("");
  // This answers the command itself. The result of the bridge request arrives separately, as
  // tagged chat.
  g.respond(bridge->id, R"({"statusCode":0})");
  // Three replies share one id and differ in n, from 0 to 2. The request must finish with n 0, and
  // the two later ones must do no harm to the commands that follow. They come from Alex, so a
  // reply need not be said by the player.
  for (int i = 0; i < 3; ++i) g.chat(R"([tamiro-rpc]{"id":")" + id + R"(","n":)" + std::to_string(i) + "}", "Alex");
  auto reply = request.get();
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  EXPECT_EQ(*reply, R"({"id":")" + id + R"(","n":0})");

  // Commands keep working both ways on the continuing streams.
  auto session = active(service);
  ASSERT_TRUE(session);
  // Cipher state runs on from one frame to the next in each direction. Several exchanges in a row
  // show that both ends still agree after earlier traffic, which a single command would not prove.
  for (int i = 0; i < 3; ++i) {
    // The lambda refers to the loop variable, which is fine because r.get() at the end of the same
    // round waits for it before i changes.
    auto r = std::async(std::launch::async, [&] {
      return runOn(service.loop(), [&] { return session->command("say " + std::to_string(i)); });
    });
    auto cmd = g.nextCommand();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->line, "say " + std::to_string(i));
    g.respond(cmd->id, R"({"statusCode":0,"i":)" + std::to_string(i) + "}");
    EXPECT_EQ(*r.get(), R"({"statusCode":0,"i":)" + std::to_string(i) + "}");
  }
}

INSTANTIATE_TEST_SUITE_P(FrameKinds, EncryptedLink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Binary" : "Text"; });

// Base64 text may end in "=" padding or leave it out, and the game's key is offered once each way.
// Each round has its own service, and the greeting arrives only if the key was accepted.
TEST(EncryptedLink, PaddedAndUnpaddedKeysAreAccepted) {
  for (bool padded : {true, false}) {
    Service service;
    GameClient::Options options;
    options.offerEncryption = true;
    options.keyOptions.padded = padded;
    auto game = GameClient::connect(service.port(), options);
    ASSERT_TRUE(game.ok());
    EXPECT_TRUE((*game)->waitForTell(kGreeting)) << padded;
  }
}

// One way for start-up to fail: setup alters the game's options before it connects, and logLine is
// the reason expected in the log.
struct StartFailure {
  const char* name;
  std::function<void(GameClient::Options&)> setup;
  std::string logLine;  // exact, or a prefix when it ends with "*"
};

class StartUpFailures : public ::testing::TestWithParam<StartFailure> {};

// The connection itself succeeds in each case, because the game is admitted before its name and
// key are examined. The failure then shows as a closed link, a logged reason and a slot that is
// free again.
TEST_P(StartUpFailures, EndTheSessionCleanly) {
  const auto& f = GetParam();
  Service service;
  LogCapture log;
  GameClient::Options options;
  f.setup(options);
  auto game = GameClient::connect(service.port(), options);
  ASSERT_TRUE(game.ok());
  EXPECT_TRUE((*game)->waitClosed(20s));
  // Waiting for this line first means the reason for the failure has already been logged when the
  // lines are searched, and the session has ended before the service is asked whether it is
  // connected.
  ASSERT_TRUE(log.waitFor("Minecraft disconnected"));
  bool found = false;
  for (const auto& l : log.lines()) {
    // The star is cut off and the rest compared as a prefix. "Encryption: error:*" thus accepts a
    // line that starts with "Encryption: error:", whatever detail comes after it.
    if (f.logLine.ends_with("*")) found |= l.starts_with(f.logLine.substr(0, f.logLine.size() - 1));
    else found |= l == f.logLine;
  }
  EXPECT_TRUE(found) << f.logLine;
  // Neither the success line nor a subscription may appear, so a failed start must stop before the
  // chat is subscribed.
  EXPECT_FALSE(log.contains("Minecraft connected; chat subscribed"));
  EXPECT_TRUE((*game)->subscriptions().empty());
  EXPECT_FALSE(service.connected());
  // The service admits the next game at once.
  auto next = GameClient::connect(service.port());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE((*next)->waitForTell(kGreeting));
}

// Builds a setup function for one kind of bad key. The inner lambda copies key and urlSafe,
// because it is called long after withKey has returned.
const auto withKey = [](GameKeyOptions::Key key, bool urlSafe = false) {
  return [=](GameClient::Options& o) {
    o.offerEncryption = true;
    o.keyOptions.key = key;
    o.keyOptions.urlSafe = urlSafe;
  };
};

INSTANTIATE_TEST_SUITE_P(
    Table, StartUpFailures,
    ::testing::Values(
        StartFailure{"NoName", [](auto& o) { o.playerNameBody = R"({"statusCode":0})"; },
                     "getlocalplayername returned no name"},
        StartFailure{"EmptyName", [](auto& o) { o.playerNameBody = R"({"localplayername":""})"; },
                     "getlocalplayername returned no name"},
        StartFailure{"NumberName", [](auto& o) { o.playerNameBody = R"({"localplayername":7})"; },
                     "getlocalplayername returned no name"},
        StartFailure{"FailingName",
                     [](auto& o) { o.playerNameBody = R"({"statusCode":-1,"statusMessage":"Unknown command"})"; },
                     "Minecraft: Unknown command"},
        StartFailure{"MissingKey", withKey(GameKeyOptions::Key::kMissing), "Encryption: error:*"},
        StartFailure{"EmptyKey", withKey(GameKeyOptions::Key::kEmpty), "Encryption: error:*"},
        StartFailure{"P256Key", withKey(GameKeyOptions::Key::kP256), "Encryption: invalid encryption key"},
        StartFailure{"RsaKey", withKey(GameKeyOptions::Key::kRsa), "Encryption: invalid encryption key"},
        StartFailure{"UrlSafeKey", withKey(GameKeyOptions::Key::kP384, true),
                     "Encryption: illegal base64 data at input byte *"}),
    [](const auto& info) { return info.param.name; });

// The game answers with "LocalPlayerName" where other replies use "localplayername". The name must
// still be found, so the member is matched without regard to letter case.
TEST(StartUp, NameInOtherLetterCase) {
  Service service;
  GameClient::Options options;
  options.playerNameBody = R"({"LocalPlayerName":"Alex"})";
  auto game = GameClient::connect(service.port(), options);
  ASSERT_TRUE(game.ok());
  ASSERT_TRUE((*game)->waitForTell(kGreeting));
  const auto session = active(service);
  ASSERT_TRUE(session);
  // The name is read on the loop's thread, where the session does its work, so the read cannot
  // race with it.
  EXPECT_EQ(onLoop(service.loop(), [&] { return session->playerName(); }), "Alex");
}

// With an address required, the greeting has to tell the player how to address the companion, so
// its text differs from kGreeting.
TEST(StartUp, GreetingFollowsRequireAddress) {
  Service service([](Config& c) { c.requireAddress = true; });
  auto game = GameClient::connect(service.port());
  ASSERT_TRUE(game.ok());
  EXPECT_TRUE((*game)->waitForTell("Тамиро: я здесь. Напиши «Тамиро, привет»."));
}

// A game that never gives its name must not hold the connection for good. The 20 seconds allowed
// for closing have to be longer than the service's own limit for a command, or the test would give
// up first.
TEST(StartUp, UnansweredNameTimesOut) {
  Service service;
  LogCapture log;
  GameClient::Options options;
  options.answerPlayerName = false;
  auto game = GameClient::connect(service.port(), options);
  ASSERT_TRUE(game.ok());
  EXPECT_TRUE((*game)->waitClosed(20s));
  EXPECT_TRUE(log.waitFor("Minecraft command timed out: getlocalplayername"));
  EXPECT_TRUE(log.waitFor("Minecraft disconnected"));
}

}  // namespace
}  // namespace tamiro::test
