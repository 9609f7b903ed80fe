// The make-believe world behind tamiro-sim's add-on: what it answers, what it refuses, and the
// state a conversation can notice through "context".
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "catalogue/actions.hpp"
#include "sim/world.hpp"
#include "util/json.hpp"

namespace tamiro::sim {
namespace {

namespace bj = boost::json;

// A string member's text, or any other value's JSON text.
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : json::write(v); }

// When the reply is not a JSON object, this records a failure with the raw text and hands back an
// empty object, so the test keeps running. On that empty object contains("error") is false, while
// at() on a member throws and ends the test there.
bj::object parsed(const std::string& reply) {
  auto v = json::parse(reply);
  EXPECT_TRUE(v && v->is_object()) << reply;
  return v && v->is_object() ? v->get_object() : bj::object{};
}

// The arguments a model would give the actions that need some, in the catalogue's words.
const std::map<std::string_view, std::string> kValidArgs = {
    {"set_time", R"({"value":"night","always":true})"},
    {"set_weather", R"({"value":"rain"})"},
    {"set_karma", R"({"value":7})"},
    {"expression", R"({"value":"evil"})"},
    {"find_ore", R"({"block":"minecraft:iron_ore","radius":12})"},
    {"build", R"({"blocks":[{"x":1,"y":0,"z":2,"block":"minecraft:oak_planks"}]})"},
    {"give", R"({"item":"minecraft:diamond","count":64})"},
    {"teleport", R"({"x":100,"y":70,"z":-5})"},
    {"set_gamemode", R"({"value":"creative"})"},
    {"set_difficulty", R"({"value":"peaceful"})"},
    {"set_gamerule", R"({"rule":"keepinventory","value":true})"},
    {"remember", R"({"key":"цвет","value":"синий"})"},
    {"forget", R"({"key":"цвет"})"},
    {"play_sound", R"({"sound":"tamiro.purr"})"},
    {"items", R"({"prefix":"iron"})"},
    {"drop_item", R"({"item":"minecraft:bread","count":2})"},
    {"adjust_karma", R"({"delta":-3})"},
};

// Actions missing from kValidArgs are sent "{}", so a catalogue action that requires arguments
// needs a row there or it fails here with the world's error.
TEST(SimWorld, AnswersEveryActionOfTheCatalogue) {
  for (std::string_view action : actions) {
    // A new world for each action keeps the effects of one from helping or hindering the next,
    // whatever order the catalogue has.
    World world("w-1");
    // go_home is refused until a home has been set, so this one action needs a step before it.
    if (action == "go_home") (void)world.reply("h", "set_home", "{}");
    const auto it = kValidArgs.find(action);
    const std::string args = it == kValidArgs.end() ? "{}" : it->second;
    // The id is built from the action's name, so the later check shows that this request's own id
    // came back and not a fixed one.
    const bj::object reply = parsed(world.reply("id-" + std::string(action), action, args));
    EXPECT_FALSE(reply.contains("error")) << action << ": " << json::write(reply);
    EXPECT_EQ(text(reply.at("id")), "id-" + std::string(action));
    // The context reply is checked through its "result"; the other actions must confirm with "ok"
    // and repeat their name in "op".
    if (action == "context") {
      EXPECT_EQ(text(reply.at("result").at("world_id")), "w-1");
    } else {
      // text() turns the JSON boolean true into the word "true", which is why the comparison is
      // with a string.
      EXPECT_EQ(text(reply.at("ok")), "true") << action;
      EXPECT_EQ(text(reply.at("op")), action);
    }
  }
}

TEST(SimWorld, ArgumentsMayBeNullWhereNoneAreNeeded) {
  World world;
  // The arguments here are the JSON text null, which must pass as if nothing were given; the
  // refusal cases below show that an array or text that is not JSON does not.
  for (std::string_view action : {"context", "spawn", "follow", "memory", "sounds", "horror_status"})
    EXPECT_FALSE(parsed(world.reply("x", action, "null")).contains("error")) << action;
}

// Each case runs its steps on a fresh world and then looks at one member of the context.
TEST(SimWorld, ChangesShowInTheContext) {
  struct Step {
    std::string_view op, args;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string member;    // of the context's "result"
    // Compared character by character, so member order and number format count: a companion is
    // written as expression, form, state, and a position keeps 1 and 2.5 as they were given.
    std::string expected;  // its JSON text
  };
  // Karma shows two rules: set_karma takes the quoted "15" and the context shows the number 15,
  // while adjust_karma clamps, so 15 plus 10 gives 20 and not 25. A direct set_karma of 21 is
  // refused instead, as the refusal table has it.
  const std::vector<Case> cases = {
      {"remember", {{"remember", R"({"key":"цвет","value":"синий"})"}}, "memory", R"({"цвет":"синий"})"},
      {"remember keeps any JSON value", {{"remember", R"({"key":"n","value":{"a":[1,2]}})"}}, "memory",
       R"({"n":{"a":[1,2]}})"},
      {"forget",
       {{"remember", R"({"key":"a","value":"1"})"}, {"remember", R"({"key":"b","value":"2"})"},
        {"forget", R"({"key":"a"})"}},
       "memory", R"({"b":"2"})"},
      {"night for good", {{"set_time", R"({"value":"night","always":true})"}}, "time", R"("night")"},
      {"night for good is locked", {{"set_time", R"({"value":"night","always":true})"}}, "time_locked", "true"},
      {"normal time runs again",
       {{"set_time", R"({"value":"night","always":true})"}, {"set_time", R"({"value":"normal"})"}},
       "time_locked", "false"},
      {"normal time is day", {{"set_time", R"({"value":"night"})"}, {"set_time", R"({"value":"normal"})"}},
       "time", R"("day")"},
      {"weather", {{"set_weather", R"({"value":"thunder"})"}}, "weather", R"("thunder")"},
      {"karma", {{"set_karma", R"({"value":"15"})"}}, "karma", "15"},
      {"karma stops at 20", {{"set_karma", R"({"value":15})"}, {"adjust_karma", R"({"delta":10})"}}, "karma", "20"},
      {"karma stops at 0", {{"adjust_karma", R"({"delta":-99})"}}, "karma", "0"},
      {"teleport", {{"teleport", R"({"x":1,"y":2.5,"z":-3})"}}, "position", R"({"x":1,"y":2.5,"z":-3})"},
      {"home brings back",
       {{"teleport", R"({"x":5,"y":60,"z":5})"}, {"set_home", "{}"}, {"teleport", R"({"x":0,"y":0,"z":0})"},
        {"go_home", "{}"}},
       "position", R"({"x":5,"y":60,"z":5})"},
      {"stay", {{"stay", "{}"}}, "companion", R"({"expression":"happy","form":"normal","state":"stay"})"},
      {"demon", {{"demon", "{}"}, {"expression", R"({"value":"evil"})"}}, "companion",
       R"({"expression":"evil","form":"demon","state":"follow"})"},
      {"refusal changes nothing", {{"set_weather", R"({"value":"snow"})"}}, "weather", R"("clear")"},
  };
  for (const auto& c : cases) {
    World world("w", "Alex");
    // Replies are dropped because one case refuses on purpose; a step refused by mistake therefore
    // appears only as a wrong member below.
    for (const auto& step : c.steps) (void)world.reply("s", step.op, step.args);
    // Held by value, since the parsed reply is a temporary that is gone after this statement and a
    // reference into it would dangle.
    const bj::object result = parsed(world.reply("c", "context", "{}")).at("result").as_object();
    // A missing member ends the whole test, later cases included, before at() below can throw.
    ASSERT_TRUE(result.contains(c.member)) << c.name;
    EXPECT_EQ(json::write(result.at(c.member)), c.expected) << c.name;
    // The world's id and the player's name come from the constructor and must come through the
    // steps of every case unchanged.
    EXPECT_EQ(text(result.at("world_id")), "w") << c.name;
    EXPECT_EQ(text(result.at("player")), "Alex") << c.name;
  }
}

// A missing count means one, for giving and for dropping: 3 and then 1 make 4, dropping 4 leaves
// none, and one more drop is refused.
TEST(SimWorld, InventoryFollowsGiveAndDrop) {
  World world;
  // Asks the world afresh on each call. An item that is not listed counts as 0, so the test does
  // not care whether a used-up item leaves the list or stays with a zero.
  auto count = [&](std::string_view item) -> std::int64_t {
    const auto result = parsed(world.reply("i", "inventory", "{}")).at("result").as_object();
    // The first matching entry is returned without summing, so the expected 4 also requires both
    // gifts to be in one entry.
    for (const auto& e : result.at("items").as_array())
      if (text(e.at("item")) == item) return e.at("count").as_int64();
    return 0;
  };
  (void)world.reply("g", "give", R"({"item":"minecraft:diamond","count":3})");
  (void)world.reply("g", "give", R"({"item":"minecraft:diamond"})");
  EXPECT_EQ(count("minecraft:diamond"), 4);
  (void)world.reply("d", "drop_item", R"({"item":"minecraft:diamond","count":4})");
  EXPECT_EQ(count("minecraft:diamond"), 0);
  EXPECT_TRUE(parsed(world.reply("d", "drop_item", R"({"item":"minecraft:diamond"})")).contains("error"));
}

TEST(SimWorld, RefusesWhatTheAddOnWouldRefuse) {
  struct Case {
    // These are views, so tooMany has to be complete before the table is built and stay unchanged
    // while the cases run.
    std::string_view op, args, error;
  };
  std::string tooMany = R"({"blocks":[)";
  // Each of the 257 blocks is well formed and at offset 0, within the radius, so the expected
  // error is about their number alone. The comma goes before every block but the first.
  for (int i = 0; i < 257; ++i) tooMany += std::string(i ? "," : "") + R"({"x":0,"y":0,"z":0,"block":"a"})";
  tooMany += "]}";
  // Several rows sit just past a value accepted in kValidArgs: radius 13 against 12, count 65
  // against 64. Names are matched by case, so keepInventory is refused where keepinventory passes.
  // The last row relies on a new world holding fewer than 7 loaves, though the 2 dropped in the
  // catalogue test must be there.
  const Case cases[] = {
      {"fly", "{}", "неизвестное действие: fly"},
      {"", "{}", "неизвестное действие: "},
      {"Context", "{}", "неизвестное действие: Context"},
      {"spawn", "[1]", "аргументы должны быть объектом"},
      {"spawn", "not json", "аргументы должны быть объектом"},
      {"set_weather", R"({"value":"snow"})", "неверный аргумент value"},
      {"set_weather", "{}", "неверный аргумент value"},
      {"set_time", R"({"value":"day","always":"yes"})", "неверный аргумент always"},
      {"set_karma", R"({"value":21})", "неверный аргумент value"},
      {"set_karma", R"({"value":2.5})", "неверный аргумент value"},
      {"find_ore", R"({"radius":13})", "неверный аргумент radius"},
      {"find_ore", R"({"radius":0})", "неверный аргумент radius"},
      {"build", R"({"blocks":[]})", "неверный аргумент blocks"},
      {"build", R"({"blocks":[{"x":17,"y":0,"z":0,"block":"a"}]})", "блок вне радиуса 16"},
      {"build", R"({"blocks":[{"x":1,"y":0,"block":"a"}]})", "неверный аргумент blocks"},
      {"build", tooMany, "слишком много блоков"},
      {"give", R"({"item":"minecraft:stone","count":65})", "неверный аргумент count"},
      {"give", R"({"count":1})", "неверный аргумент item"},
      {"teleport", R"({"x":1,"y":2})", "неверный аргумент x, y, z"},
      {"go_home", "{}", "дом ещё не задан"},
      {"set_gamerule", R"({"rule":"keepInventory","value":true})", "неверный аргумент rule"},
      {"remember", R"({"key":"","value":"x"})", "неверный аргумент key"},
      {"remember", R"({"key":"k"})", "неверный аргумент value"},
      {"drop_item", R"({"item":"minecraft:bread","count":7})", "в инвентаре нет столько: minecraft:bread"},
  };
  for (const auto& c : cases) {
    // The go_home and drop_item rows depend on an untouched world, with no home set and only the
    // starting inventory.
    World world;
    const bj::object reply = parsed(world.reply("id-7", c.op, c.args));
    ASSERT_TRUE(reply.contains("error")) << c.op << " " << c.args;
    EXPECT_EQ(text(reply.at("error")), c.error) << c.op << " " << c.args;
    EXPECT_EQ(text(reply.at("id")), "id-7");
    // Exactly two members, the id and the error, so a refusal cannot also carry "ok", "op" or a
    // result.
    EXPECT_EQ(reply.size(), 2u) << json::write(reply);
  }
}

}  // namespace
}  // namespace tamiro::sim
