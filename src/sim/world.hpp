// A small make-believe world behind the world add-on of tamiro-sim: it answers "context" and
// every action of the companion's catalogue with a plausible reply, and keeps the little state
// that a conversation can notice: the player's position and home, karma, the companion's
// memory, time of day, weather, inventory, the companion's mood and whereabouts. An action
// outside the catalogue, or arguments outside what the catalogue describes, get {"error": …}.
//
// Every reply is a JSON object text whose "id" is the request's; objects are written with
// their members sorted. Error texts are Russian, as everything the add-on says in the game.
//
// Threads: every public call is thread-safe; nothing blocks beyond a short lock.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/actions.hpp"

namespace tamiro::sim {

class World {
 public:
  static constexpr std::int64_t kMaxKarma = catalogue::kSetKarmaValue.max;

  explicit World(std::string worldId = "sim-world", std::string playerName = "Steve");

  // The reply to one request; `argsJson` is the request's "args" as JSON text ("null" when
  // there were none).
  std::string reply(const std::string& id, std::string_view op, std::string_view argsJson);

  // What the next "context" reply's "result" holds.
  boost::json::object context();

 private:
  struct Item {
    std::string id;
    std::int64_t count = 0;
  };
  struct Position {
    double x = 0, y = 0, z = 0;
    boost::json::object json() const;
  };

  // With mu_ held. The result member of a success, or the error text of a refusal.
  struct Outcome {
    std::optional<boost::json::value> result;
    std::string error;
  };
  Outcome act(std::string_view op, const boost::json::object& args);
  boost::json::object contextLocked() const;
  void addItem(const std::string& id, std::int64_t count);

  const std::string worldId_;
  const std::string player_;
  std::mutex mu_;  // guards everything below
  Position position_{12, 64, -30};
  std::optional<Position> home_;
  std::int64_t karma_ = 10;
  boost::json::object memory_;
  std::string time_ = "day";
  bool timeLocked_ = false;
  std::string weather_ = "clear";
  std::string companion_ = "follow";  // follow, stay or item
  std::string expression_ = "happy";
  std::string form_ = "normal";       // normal or demon
  std::string gamemode_ = "survival";
  std::string difficulty_ = "normal";
  boost::json::object gamerules_;
  std::vector<Item> inventory_;
  std::string song_;
  bool transformNextDay_ = false;
};

}  // namespace tamiro::sim
