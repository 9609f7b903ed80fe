/*
 * Keeps a small make-believe game state in memory and answers the add-on's requests from it with
 * JSON texts. reply() parses the arguments, then takes the mutex and either builds the context or
 * lets act() look the operation up in a table of handlers. It wraps the outcome with the request's
 * id after the lock is released. Handlers check their arguments before changing anything, so a
 * refused request leaves the state as it was. Sets and ranges come from the catalogue; a few
 * further limits are set here.
 */
#include "sim/world.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "catalogue/actions.hpp"
#include "util/json.hpp"

namespace tamiro::sim {
namespace {

namespace bj = boost::json;

// What the real add-on allows beyond the catalogue's own sets and ranges (catalogue/actions.json).
constexpr std::int64_t kDefaultOreRadius = 8;
constexpr std::size_t kMaxBuildBlocks = 256;
// Measured on each axis separately. The refusal text in "build" spells out 16, so the two must be
// changed together.
constexpr double kBuildRadius = 16;

// What "sounds" lists. "play_sound" does not check against it and accepts any text that is not
// empty.
constexpr std::array kSounds{"tamiro.hello", "tamiro.purr", "tamiro.giggle", "tamiro.song"};
// Searched by "items" alone; "give" accepts ids outside this list.
constexpr std::array kItemIds{"minecraft:bread",      "minecraft:cobblestone", "minecraft:diamond",
                              "minecraft:iron_ingot", "minecraft:iron_ore",    "minecraft:iron_pickaxe",
                              "minecraft:oak_log",    "minecraft:oak_planks",  "minecraft:torch"};

std::string unknownAction(std::string_view op) { return "неизвестное действие: " + std::string(op); }
std::string badArgument(std::string_view name) { return "неверный аргумент " + std::string(name); }

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& allowed, std::string_view v) {
  // An exact match, case included.
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Both ends are allowed.
bool within(catalogue::Range range, std::int64_t v) { return v >= range.min && v <= range.max; }

// The add-on runs in JavaScript and takes numbers and booleans also as their texts, since
// models write them either way.
std::optional<std::string> stringArg(const bj::object& a, std::string_view key) {
  // A missing key and a value of another type both give nullopt. Handlers with an optional
  // argument therefore ask contains() first, so that a wrong type is refused instead of replaced
  // by the default.
  const auto* v = a.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<double> numberArg(const bj::object& a, std::string_view key) {
  const auto* v = a.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->to_number<double>();
  if (!v->is_string()) return std::nullopt;
  const std::string_view s = v->get_string();
  double d = 0;
  // The whole text must be a number: "12" gives 12, while "12a" and " 12" are refused. from_chars
  // also reads "inf" and "nan", hence the isfinite test.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> integerArg(const bj::object& a, std::string_view key) {
  const auto d = numberArg(a, key);
  // Whole values pass however they are written, so 5, 5.0 and "5" all give 5, while 5.5 is
  // refused. Up to 1e15 a double holds each integer exactly, and the cast below cannot overflow.
  if (!d || *d != std::floor(*d) || std::fabs(*d) > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(*d);
}

std::optional<bool> boolArg(const bj::object& a, std::string_view key) {
  const auto* v = a.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  // Just these two spellings count; "True" and the number 1 are refused.
  if (v->is_string() && (v->get_string() == "true" || v->get_string() == "false")) return v->get_string() == "true";
  return std::nullopt;
}

bj::array stringList(const auto& texts) {
  bj::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

bj::object World::Position::json() const { return {{"x", x}, {"y", y}, {"z", z}}; }

World::World(std::string worldId, std::string playerName)
    : worldId_(std::move(worldId)), player_(std::move(playerName)) {
  inventory_ = {{"minecraft:bread", 6}, {"minecraft:torch", 16}, {"minecraft:iron_pickaxe", 1}};
  // Each rule of the catalogue starts as true except keepinventory, which starts as false.
  for (const auto rule : catalogue::kSetGameruleRule) gamerules_[rule] = rule != "keepinventory";
}

// Adds to the existing entry, so an id has at most one. "drop_item" relies on this: it looks at
// the first match and takes its count as the whole stock.
void World::addItem(const std::string& id, std::int64_t count) {
  for (auto& item : inventory_)
    if (item.id == id) {
      item.count += count;
      return;
    }
  inventory_.push_back({id, count});
}

// The caller must hold mu_. context() takes it for outside callers, while reply() already holds it
// and calls this directly.
bj::object World::contextLocked() const {
  return {
      {"world_id", worldId_},
      {"player", player_},
      {"dimension", "overworld"},
      {"position", position_.json()},
      {"karma", karma_},
      {"memory", memory_},
      {"time", time_},
      {"time_locked", timeLocked_},
      {"weather", weather_},
      {"companion", bj::object{{"state", companion_}, {"expression", expression_}, {"form", form_}}},
  };
}

bj::object World::context() {
  std::lock_guard lock(mu_);
  return contextLocked();
}

// Answers every request with a JSON text, errors included. For example, id "7" with op "stay" and
// arguments "{}" gives id "7", ok true, op "stay" and a result whose companion is "stay".
std::string World::reply(const std::string& id, std::string_view op, std::string_view argsJson) {
  bj::object args;
  if (auto parsed = json::parse(argsJson); parsed && parsed->is_object()) {
    args = parsed->get_object();
  } else if (!parsed || !parsed->is_null()) {
    // Reached for text that does not parse and for arrays, numbers and the like. JSON null is let
    // through as no arguments, leaving args empty.
    return json::write(bj::object{{"id", id}, {"error", "аргументы должны быть объектом"}});
  }
  Outcome outcome;
  {
    std::lock_guard lock(mu_);
    // The lock covers the whole action, so a request sees and changes the state in one step;
    // parsing and writing the JSON stay outside it.
    outcome = op == "context" ? Outcome{bj::value(contextLocked()), {}} : act(op, args);
  }
  // A text in error is what marks a failure, so a handler must not fail with an empty one.
  if (!outcome.error.empty()) return json::write(bj::object{{"id", id}, {"error", outcome.error}});
  // The context has a shorter form, without "ok" and "op". Its result is always set, so it can be
  // taken without a test.
  if (op == "context") return json::write(bj::object{{"id", id}, {"result", std::move(*outcome.result)}});
  bj::object out{{"id", id}, {"ok", true}, {"op", op}};
  if (outcome.result) out["result"] = std::move(*outcome.result);
  return json::write(out);
}

// Runs with mu_ held by reply(). The table is built anew for each call because its handlers
// capture this call's arguments and helpers by reference; they must not be kept after it returns.
World::Outcome World::act(std::string_view op, const bj::object& a) {
  auto fail = [](std::string text) { return Outcome{std::nullopt, std::move(text)}; };
  auto done = [](bj::value result) { return Outcome{std::move(result), {}}; };
  // A closed set of texts for "value".
  auto choose = [&](const auto& allowed, std::string& target) -> Outcome {
    // Writes to the target member after the check, so a refused value leaves the old one in place.
    auto v = stringArg(a, "value");
    if (!v || !oneOf(allowed, *v)) return fail(badArgument("value"));
    target = *v;
    return done(bj::object{{"value", *v}});
  };

  using Handler = std::function<Outcome()>;
  const std::map<std::string_view, Handler> handlers = {
      {"spawn", [&] {
         companion_ = "follow";
         return done(bj::object{{"companion", companion_}, {"position", position_.json()}});
       }},
      {"follow", [&] { companion_ = "follow"; return done(bj::object{{"companion", companion_}}); }},
      {"stay", [&] { companion_ = "stay"; return done(bj::object{{"companion", companion_}}); }},
      {"set_time", [&] {
         auto v = stringArg(a, "value");
         if (!v || !oneOf(catalogue::kSetTimeValue, *v)) return fail(badArgument("value"));
         // A missing "always" means false, but one that is present and unreadable is an error.
         const auto always = a.contains("always") ? boolArg(a, "always") : std::optional<bool>(false);
         if (!always) return fail(badArgument("always"));
         // "normal" gives the day back its usual course.
         time_ = *v == "normal" ? "day" : *v;
         // "normal" unlocks the time even when "always" is true. Any other accepted value without
         // "always" also clears an earlier lock.
         timeLocked_ = *v != "normal" && *always;
         return done(bj::object{{"time", time_}, {"time_locked", timeLocked_}});
       }},
      {"set_weather", [&] { return choose(catalogue::kSetWeatherValue, weather_); }},
      {"set_karma", [&] {
         auto v = integerArg(a, "value");
         // Out of range is refused here, whereas "adjust_karma" brings its result back into range.
         if (!v || !within(catalogue::kSetKarmaValue, *v)) return fail(badArgument("value"));
         karma_ = *v;
         return done(bj::object{{"karma", karma_}});
       }},
      {"expression", [&] { return choose(catalogue::kExpressionValue, expression_); }},
      {"inventory", [&] {
         bj::array items;
         for (const auto& item : inventory_) items.push_back(bj::object{{"item", item.id}, {"count", item.count}});
         return done(bj::object{{"items", std::move(items)}});
       }},
      {"nearby", [&] {
         // A fixed list: neither the entities nor their distances depend on where the player is.
         return done(bj::object{{"entities", bj::array{bj::object{{"type", "minecraft:cow"}, {"distance", 6}},
                                                       bj::object{{"type", "minecraft:sheep"}, {"distance", 9}},
                                                       bj::object{{"type", "minecraft:villager"}, {"distance", 14}}}}});
       }},
      {"look", [&] {
         // Always the block one below and two along z: from (0, 64, 0) it reports (0, 63, 2).
         return done(bj::object{{"block", "minecraft:grass_block"},
                                {"position", Position{position_.x, position_.y - 1, position_.z + 2}.json()}});
       }},
      {"find_ore", [&] {
         auto block = a.contains("block") ? stringArg(a, "block") : std::optional<std::string>("minecraft:iron_ore");
         if (!block || block->empty()) return fail(badArgument("block"));
         auto radius = a.contains("radius") ? integerArg(a, "radius") : std::optional<std::int64_t>(kDefaultOreRadius);
         if (!radius || !within(catalogue::kFindOreRadius, *radius)) return fail(badArgument("radius"));
         // Keeps the shift along x within the radius asked for: the default 8 gives 3, and a
         // radius of 2 would give 2. The ore is always found, 4 below the player.
         const double away = std::min<double>(static_cast<double>(*radius), 3);
         return done(bj::object{{"block", *block},
                                {"found", true},
                                {"position", Position{position_.x + away, position_.y - 4, position_.z}.json()}});
       }},
      {"build", [&] {
         // Checks the entire list before reporting, so one bad block refuses the whole build. The
         // blocks are not stored; the reply just counts them.
         const auto* blocks = a.if_contains("blocks");
         if (blocks == nullptr || !blocks->is_array() || blocks->get_array().empty()) return fail(badArgument("blocks"));
         if (blocks->get_array().size() > kMaxBuildBlocks) return fail("слишком много блоков");
         for (const auto& b : blocks->get_array()) {
           if (!b.is_object()) return fail(badArgument("blocks"));
           const auto& o = b.get_object();
           auto x = numberArg(o, "x"), y = numberArg(o, "y"), z = numberArg(o, "z");
           auto id = stringArg(o, "block");
           if (!x || !y || !z || !id || id->empty()) return fail(badArgument("blocks"));
           // The coordinates are tested as offsets, whatever the player's position: 16 and -16
           // pass, 16.5 does not.
           if (std::fabs(*x) > kBuildRadius || std::fabs(*y) > kBuildRadius || std::fabs(*z) > kBuildRadius)
             return fail("блок вне радиуса 16");
         }
         return done(bj::object{{"placed", blocks->get_array().size()}});
       }},
      {"give", [&] {
         auto item = stringArg(a, "item");
         if (!item || item->empty()) return fail(badArgument("item"));
         auto count = a.contains("count") ? integerArg(a, "count") : std::optional<std::int64_t>(1);
         // The catalogue's range limits one request, not the total held, which addItem() lets
         // grow.
         if (!count || !within(catalogue::kGiveCount, *count)) return fail(badArgument("count"));
         addItem(*item, *count);
         return done(bj::object{{"item", *item}, {"count", *count}});
       }},
      {"teleport", [&] {
         auto x = numberArg(a, "x"), y = numberArg(a, "y"), z = numberArg(a, "z");
         // All three are required, and the error names them together, whichever is missing.
         if (!x || !y || !z) return fail(badArgument("x, y, z"));
         position_ = {*x, *y, *z};
         return done(bj::object{{"position", position_.json()}});
       }},
      {"set_home", [&] {
         // Copies the position, so later teleports do not move the home.
         home_ = position_;
         return done(bj::object{{"home", home_->json()}});
       }},
      {"go_home", [&] {
         if (!home_) return fail("дом ещё не задан");
         position_ = *home_;
         return done(bj::object{{"position", position_.json()}});
       }},
      {"home", [&] { return done(bj::object{{"home", home_ ? bj::value(home_->json()) : bj::value(nullptr)}}); }},
      {"set_gamemode", [&] { return choose(catalogue::kSetGamemodeValue, gamemode_); }},
      {"set_difficulty", [&] { return choose(catalogue::kSetDifficultyValue, difficulty_); }},
      {"set_gamerule", [&] {
         // The rule is checked before the value, so a request with both wrong is told about the
         // rule.
         auto rule = stringArg(a, "rule");
         if (!rule || !oneOf(catalogue::kSetGameruleRule, *rule)) return fail(badArgument("rule"));
         auto value = boolArg(a, "value");
         if (!value) return fail(badArgument("value"));
         gamerules_[*rule] = *value;
         return done(bj::object{{"rule", *rule}, {"value", *value}});
       }},
      {"remember", [&] {
         auto key = stringArg(a, "key");
         const auto* value = a.if_contains("value");
         if (!key || key->empty()) return fail(badArgument("key"));
         // Any JSON value except null can be remembered, objects and lists included. An existing
         // key gets the new value.
         if (value == nullptr || value->is_null()) return fail(badArgument("value"));
         memory_[*key] = *value;
         return done(bj::object{{"memory", memory_}});
       }},
      {"forget", [&] {
         auto key = stringArg(a, "key");
         if (!key || key->empty()) return fail(badArgument("key"));
         // An unknown key is no error: the reply says forgotten is false and the memory stays the
         // same.
         const bool forgotten = memory_.erase(*key) > 0;
         return done(bj::object{{"forgotten", forgotten}, {"memory", memory_}});
       }},
      {"memory", [&] { return done(bj::object{{"memory", memory_}}); }},
      {"demon", [&] { form_ = "demon"; return done(bj::object{{"form", form_}}); }},
      {"normal", [&] { form_ = "normal"; return done(bj::object{{"form", form_}}); }},
      {"play_sound", [&] {
         auto sound = stringArg(a, "sound");
         if (!sound || sound->empty()) return fail(badArgument("sound"));
         return done(bj::object{{"sound", *sound}});
       }},
      {"items", [&] {
         // A missing prefix, or one that is not text, becomes "", which matches each id in the
         // list.
         const std::string prefix = stringArg(a, "prefix").value_or("");
         bj::array found;
         for (const char* id : kItemIds) {
           const std::string_view s(id);
           // Matches with or without the namespace: "iron" finds the ingot, the ore and the
           // pickaxe, and "minecraft:d" finds the diamond.
           if (s.starts_with(prefix) || s.substr(s.find(':') + 1).starts_with(prefix)) found.emplace_back(s);
         }
         return done(bj::object{{"items", std::move(found)}});
       }},
      {"drop_item", [&] {
         auto item = stringArg(a, "item");
         if (!item || item->empty()) return fail(badArgument("item"));
         auto count = a.contains("count") ? integerArg(a, "count") : std::optional<std::int64_t>(1);
         // Needs no upper limit of its own, since the stock checked below sets one.
         if (!count || *count < 1) return fail(badArgument("count"));
         auto it = std::find_if(inventory_.begin(), inventory_.end(), [&](const Item& i) { return i.id == *item; });
         if (it == inventory_.end() || it->count < *count) return fail("в инвентаре нет столько: " + *item);
         it->count -= *count;
         // An empty entry is removed so that "inventory" lists no zero counts: dropping 4 of 6
         // bread leaves 2, dropping all 6 removes it. The iterator is invalid after that, so the
         // reply uses the arguments.
         if (it->count == 0) inventory_.erase(it);
         return done(bj::object{{"item", *item}, {"count", *count}});
       }},
      {"favorite_song", [&] { song_ = "tamiro:favorite"; return done(bj::object{{"playing", song_}}); }},
      {"stop_song", [&] {
         // Read before clearing, so the reply tells whether a song was playing; stopping twice is
         // no error.
         const bool was = !song_.empty();
         song_.clear();
         return done(bj::object{{"stopped", was}});
       }},
      {"return_to_inventory", [&] {
         companion_ = "item";
         return done(bj::object{{"companion", companion_}});
       }},
      {"adjust_karma", [&] {
         auto delta = integerArg(a, "delta");
         if (!delta) return fail(badArgument("delta"));
         // Held between 0 and kMaxKarma, so the reply may differ from the plain sum: karma 5 with
         // delta -20 gives 0. integerArg's limit of 1e15 keeps the addition from overflowing.
         karma_ = std::clamp<std::int64_t>(karma_ + *delta, 0, kMaxKarma);
         return done(bj::object{{"karma", karma_}});
       }},
      {"sounds", [&] { return done(bj::object{{"sounds", stringList(kSounds)}}); }},
      {"horror_status", [&] {
         return done(bj::object{{"enabled", true}, {"form", form_}, {"transform_next_day", transformNextDay_}});
       }},
      {"transform_next_day", [&] {
         // Sets a flag that "horror_status" reports and "forgive" clears; the form itself does not
         // change here.
         transformNextDay_ = true;
         return done(bj::object{{"transform_next_day", true}});
       }},
      {"forgive", [&] {
         transformNextDay_ = false;
         return done(bj::object{{"transform_next_day", false}});
       }},
      {"apologize", [&] { return done(bj::object{{"accepted", true}}); }},
  };
  auto it = handlers.find(op);
  // "context" is not in the table, because reply() answers it before calling this.
  if (it == handlers.end()) return fail(unknownAction(op));
  return it->second();
}

}  // namespace tamiro::sim
