// What must hold after every hostile case: the session that was attacked or broken has let go
// of everything (its reader, start-up, worker and tell tasks have ended), a history file
// written before is intact, and the service takes a new game as if nothing had happened.
// Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "link/session.hpp"
#include "support/files.hpp"
#include "support/game.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

namespace tamiro::test {

using namespace std::chrono_literals;

inline constexpr const char* kGreeting = "Тамиро: я здесь. Можно просто писать в чат.";

inline void writeWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}



// A history file planted before the attack, to be found byte for byte afterwards.
class PlantedHistory {
 public:
  // Some other world's history (the attack has no business with it).
  explicit PlantedHistory(Service& service)
      : PlantedHistory((std::filesystem::path(service.dir()) / "history" /
                        "00000000000000000000000000000000000000000000000000000000000000ff.json")
                           .string()) {}
  // A given file, such as the history of the world and player being answered.
  explicit PlantedHistory(std::string path) : path_(std::move(path)) { writeWhole(path_, kText); }

  const std::string& path() const { return path_; }
  bool intact() const { return readWhole(path_) == kText; }

  static constexpr const char* kText =
      R"([{"role":"user","content":"старый вопрос"},{"role":"assistant","content":"старый ответ"}])";

 private:
  std::string path_;
};

// Waits until nothing holds the session any more. The caller drops its own reference first.
inline bool released(const std::weak_ptr<Session>& session, std::chrono::milliseconds timeout = 10s) {
  return eventually([&] { return session.expired(); }, timeout);
}

// Once the old session is gone, a fresh game connects and is greeted.
inline void expectAdmitsNewGame(Service& service) {
  ASSERT_TRUE(eventually([&] { return !service.connected(); })) << "the old session is still active";
  auto game = GameClient::connect(service.port());
  ASSERT_TRUE(game.ok()) << game.error().text;
  EXPECT_TRUE((*game)->waitForTell(kGreeting));
}

}  // namespace tamiro::test
