// A service with one stand-in game connected whose start-up has run: the player's name is
// known, the chat subscription is sent and the greeting's tellraw has reached the game (and,
// when the game acknowledges tellraw lines by itself, has been answered). With a world add-on
// the add-on is attached to the game before it connects, bound right after, and unbound before
// the game goes. Test threads only; the members are the test's to use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "dialogue/companion.hpp"
#include "link/session.hpp"
#include "support/addon.hpp"
#include "support/game.hpp"
#include "support/loop.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

namespace tamiro::test {

struct Connected {
  Service service;
  LogCapture log;
  std::unique_ptr<GameClient> game;
  std::shared_ptr<Companion> companion;
  std::shared_ptr<Session> session;

  explicit Connected(GameClient::Options options = {}, const std::function<void(Config&)>& configure = {},
                     Limits limits = {});
  explicit Connected(WorldAddon& addon, GameClient::Options options = {},
                     const std::function<void(Config&)>& configure = {},
                     std::chrono::milliseconds clientTimeout = kRequestTimeout, Limits limits = {});
  ~Connected();
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  // A command or a chat line through the session, run on the loop from the test's thread.
  Result<std::string> command(std::string line);
  void tell(std::string text);

  // No command of the session waits for the game.
  bool idle();
  // No bridge request of the session waits for the add-on.
  bool noReplySlots();
  // The loop the service runs on.
  boost::asio::any_io_executor loop() { return service.loop(); }

 private:
  void start(GameClient::Options options);
  WorldAddon* addon_ = nullptr;
};

std::shared_ptr<Companion> activeCompanion(Service& service);

}  // namespace tamiro::test
