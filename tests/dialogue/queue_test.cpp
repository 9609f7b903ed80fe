// Which chat lines reach a session's question queue, and how a full queue behaves, over real
// sockets. The worker is held back (it starts only once the game has answered the greeting,
// which the game here keeps waiting), so the test reads the queue exactly as the worker would.
#include <gtest/gtest.h>

#include <thread>

#include "support/connected.hpp"

namespace tamiro::test {
namespace {

constexpr const char* kWaitText = "Тамиро: подожди, я ещё отвечаю.";
constexpr const char* kAck = R"({"statusCode":0,"statusMessage":"ok"})";
constexpr std::string_view kGreetingStart = "tellraw @s {\"rawtext\":[{\"text\":\"Тамиро: я здесь.";

// The game answers every tellraw but the greeting's.
GameClient::Options holdingGreeting() {
  GameClient::Options o;
  o.acknowledgeTellraw = false;
  o.responder = [](const Command& c) -> std::optional<std::string> {
    if (c.line.starts_with("tellraw @s ") && !c.line.starts_with(kGreetingStart)) return kAck;
    return std::nullopt;
  };
  return o;
}

// A session whose worker has not started yet: start-up waits for the greeting's answer.
struct HeldWorker {
  Connected c;

  explicit HeldWorker(bool requireAddress)
      : c(holdingGreeting(), [requireAddress](Config& cfg) { cfg.requireAddress = requireAddress; }) {
    auto greeting = c.game->nextCommand();
    EXPECT_TRUE(greeting && greeting->line.starts_with(kGreetingStart));
  }

  // The next queued question, as the worker would take it, or none within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto q = onLoop(c.loop(), [&] { return c.companion->questions().tryPop(); })) return q;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Takes the questions up to and including `last`, in order.
  std::vector<std::string> takeThrough(const std::string& last) {
    std::vector<std::string> out;
    while (auto q = next()) {
      out.push_back(*q);
      if (*q == last) break;
    }
    return out;
  }
  std::size_t waitTexts() {
    std::size_t n = 0;
    for (const auto& t : c.game->tells()) n += t == kWaitText;
    return n;
  }
};

TEST(QuestionQueue, FullQueueDropsTheFifthAndTellsToWait) {
  HeldWorker h(true);
  const std::vector<std::string> lines = {"Тамиро, раз", "Тамиро, два", "Тамиро, три", "Тамиро, четыре",
                                          "Тамиро, пять"};
  for (const auto& l : lines) h.c.game->chat(l);
  ASSERT_TRUE(h.c.game->waitForTell(kWaitText));
  EXPECT_EQ(h.takeThrough("четыре"), (std::vector<std::string>{"раз", "два", "три", "четыре"}));
  EXPECT_EQ(h.next(std::chrono::milliseconds(0)), std::nullopt);  // "пять" was dropped

  // Room again: the next question is taken, after nothing else.
  h.c.game->chat("Тамиро, шесть");
  EXPECT_EQ(h.next(), "шесть");
  EXPECT_EQ(h.waitTexts(), 1u);
  EXPECT_FALSE(h.c.game->closed());
}

TEST(QuestionQueue, OnlyThePlayersPlainChatLinesBecomeQuestions) {
  struct Case {
    bool requireAddress;
    std::vector<std::string> questions;  // in order; the last line sent is always a question
  };
  const Case cases[] = {
      {true, {"последний"}},
      {false, {"просто так", "тамировед, привет", "Тамиро,", "последний"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.requireAddress ? "require_address true" : "require_address false");
    HeldWorker h(k.requireAddress);
    auto& game = *h.c.game;
    game.chat("Тамиро, я не Стив", "Alex");             // another player
    game.chat("Тамиро, шёпот", "Steve", "tell");        // a whisper to the player
    game.chat("[tamiro-rpc]{\"id\":\"nobody\"}");       // an add-on reply nobody waits for
    game.chat("[tamiro-rpc]Тамиро, не ответ");          // tagged, but no reply head
    game.chat("просто так");                            // not addressed
    game.chat("/give @s diamond");
    game.chat("   ");
    game.chat("тамировед, привет");                     // a letter follows the name
    game.chat("Тамиро, ");                              // addressed, nothing asked
    game.sendEvent(R"({"properties":{"Message":"Тамиро, чужое","Sender":"Alex"},"type":"chat"})");
    game.chat("  ТАМИРО:   последний  ");
    EXPECT_EQ(h.takeThrough("последний"), k.questions);
    EXPECT_EQ(h.next(std::chrono::milliseconds(0)), std::nullopt);
    EXPECT_EQ(h.waitTexts(), 0u);
  }
}

}  // namespace
}  // namespace tamiro::test
