/*
 * Brings a service and a game client to the point where a test can begin, and takes them down in a
 * safe order. Both constructors end in start(), which connects, waits for the log line and the
 * greeting, and fills in the game, companion and session. Later calls reach the session through
 * its loop.
 */
#include "support/connected.hpp"
#include "support/session_probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/loop.hpp"

namespace tamiro::test {
namespace {

constexpr const char* kGreetingAddressed = "Тамиро: я здесь. Напиши «Тамиро, привет».";
constexpr const char* kGreetingOpen = "Тамиро: я здесь. Можно просто писать в чат.";
constexpr auto kIdlePoll = std::chrono::milliseconds(10);
constexpr auto kIdleWait = std::chrono::seconds(5);

}  // namespace

std::shared_ptr<Companion> activeCompanion(Service& service) { return activeNow(service.app()); }

Connected::Connected(GameClient::Options options, const std::function<void(Config&)>& configure, Limits limits)
    : service(configure, kRequestTimeout, limits) {
  start(std::move(options));
}

Connected::Connected(WorldAddon& addon, GameClient::Options options, const std::function<void(Config&)>& configure,
                     std::chrono::milliseconds clientTimeout, Limits limits)
    : service(configure, clientTimeout, limits), addon_(&addon) {
  // Must come before start(), which moves the options away and connects with them.
  addon.attach(options);
  start(std::move(options));
}

Connected::~Connected() {
  // Members are destroyed after this body, so the game still exists while the add-on lets go of
  // it.
  if (addon_ != nullptr) addon_->unbind();
  // The session and the companion are the loop's: the test's hold on them goes only once the
  // loop has stopped, not while it may still be running their coroutines.
  service.endpoint().stop();
}

void Connected::start(GameClient::Options options) {
  // Read now because the options are moved into connect() on the next line.
  const bool acknowledges = options.acknowledgeTellraw;
  auto g = GameClient::connect(service.port(), std::move(options));
  if (!g.ok()) {
    // Records a failure without throwing, so the constructor still completes, with game, companion
    // and session left null.
    ADD_FAILURE() << g.error().text;
    return;
  }
  game = std::move(*g);
  if (addon_ != nullptr) addon_->bind(*game);
  EXPECT_TRUE(log.waitFor("Minecraft connected; chat subscribed"));
  companion = activeCompanion(service);
  EXPECT_NE(companion, nullptr);
  // Takes shared ownership, so the session object outlives its connection for as long as the test
  // holds it.
  if (companion != nullptr) session = companion->session().shared_from_this();
  EXPECT_TRUE(game->waitForTell(service.app().cfg.requireAddress ? kGreetingAddressed : kGreetingOpen));
  // Without automatic acknowledgement the greeting's command may stay unanswered, and waiting for
  // idle would just use up the five seconds.
  if (!acknowledges || session == nullptr) return;
  // Let the greeting's acknowledgement arrive before the test begins.
  const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
  while (!idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kIdlePoll);
}

// Needs a session, so it must not be called after a start() that failed to connect.
Result<std::string> Connected::command(std::string line) {
  return runOn(loop(), [&] { return session->command(line); });
}

void Connected::tell(std::string text) {
  runOn(loop(), [&] { return session->tell(text); });
}

bool Connected::idle() {
  return onLoop(loop(), [this] { return SessionProbe::waitingCommands(*session) == 0; });
}

bool Connected::noReplySlots() {
  return onLoop(loop(), [this] { return companion->bridge().waiting() == 0; });
}

}  // namespace tamiro::test
