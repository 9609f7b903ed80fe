// The companion's fixed texts against the expected bytes kept in fixtures/: the system prompt's
// fixed text and the tool list exactly as the program writes it into every model request.
#include "dialogue/prompt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tamiro {
namespace {

// Returns the fixture's bytes unconverted: binary mode leaves line endings alone, and the stream
// buffer iterators skip no whitespace.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAMIRO_SOURCE_DIR) + "/tests/history/fixtures/" + name,
                   std::ios::binary);
  // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
  // function that returns a string. A file that cannot be opened is recorded as a failure, and the
  // caller goes on with an empty string.
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SystemPrompt, IsFixedTextThenContextNameAndPersonalityUnchanged) {
  const std::string fixed = fixture("system_prompt.txt");
  // Counted in bytes, not letters. The fatal check also ends the test on an empty fixture before
  // back() is called on it.
  ASSERT_EQ(fixed.size(), 902u);
  // This last space is what separates the fixed text from the context, since each tail below
  // starts straight with the context. An editor that strips trailing blanks from the fixture
  // breaks the test here.
  ASSERT_EQ(fixed.back(), ' ');

  struct Case {
    const char* name;
    // `tail` is all that must follow the fixed text: context, " Имя: ", name, ". Характер: ",
    // personality.
    std::string context, customName, personality, tail;
  };
  // Nothing is trimmed, escaped or replaced by a default: an empty name leaves "Имя: .", an empty
  // personality leaves the label's trailing space, and the context's final "\r\n" and the
  // personality's tab stay.
  const std::vector<Case> cases = {
      {"default configuration", R"({"world_id":"w1"})", "Тамиро", "",
       R"({"world_id":"w1"} Имя: Тамиро. Характер: )"},
      {"empty name", "{}", "", "ворчливый", "{} Имя: . Характер: ворчливый"},
      {"context with line breaks and quotes",
       "{\"memory\":\"a\\\"b\",\n\"x\":\"<&>\"}\r\n", "Шарик", "добрый\t",
       "{\"memory\":\"a\\\"b\",\n\"x\":\"<&>\"}\r\n Имя: Шарик. Характер: добрый\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemPrompt(c.context, c.customName, c.personality), fixed + c.tail);
  }
}

TEST(Tools, WrittenExactlyAsTheFixture) {
  // Compared as text, not as parsed JSON, so a change in key order or spacing fails as well.
  const std::string written = json::write(tools());
  EXPECT_EQ(written, fixture("tools.json"));
  // Called anew for every model call: the content never changes.
  EXPECT_EQ(json::write(tools()), written);

  const auto list = tools();
  EXPECT_EQ(list.at(0).at("function").at("description").as_string().size(), 1866u);
}

// The description is written at build time from catalogue/actions.json; these are the bytes the
// model has always been sent.
TEST(Tools, DescriptionFromTheCatalogueIsTheModelsText) {
  // The adjacent literals join into one string, so the space that ends a piece is part of the
  // expected text.
  constexpr std::string_view expected =
      "Действие в мире Minecraft. Только по просьбе игрока меняй мир. action: "
      "spawn/follow/stay; set_time(value day/night/normal,always bool); set_weather(value "
      "clear/rain/thunder); set_karma(value 0..20); expression(value happy/neutral/evil); "
      "inventory/nearby/look/context; find_ore(block minecraft:iron_ore,radius 1..12); "
      "build(blocks [{x,y,z,block}], координаты относительно игрока, до 256 блоков, радиус "
      "16); give(item,count 1..64); teleport(x,y,z); set_home/go_home; set_gamemode(value "
      "survival/creative/adventure/spectator); set_difficulty(value "
      "peaceful/easy/normal/hard); set_gamerule(rule "
      "keepinventory/mobgriefing/dodaylightcycle/doweathercycle/dofiretick/pvp,value bool); "
      "remember(key,value); forget(key); memory; demon/normal; play_sound(sound). "
      "items(prefix) список предметов; drop_item(item,count) выбросить предмет; "
      "favorite_song/stop_song; return_to_inventory убрать Тамиро в предмет; home получить "
      "сохранённый дом; adjust_karma(delta); sounds список звуков мода. Имя и характер игрока "
      "из context.settings приоритетнее стандартных. horror_status состояние сценария; "
      "transform_next_day вызвать демона на следующий день; forgive отменить провокацию до "
      "появления; apologize извиниться ОДИН раз за сообщение игрока, только если игрок сам "
      "извиняется. Никогда не меняй настройки хоррора. demon требует включённого хоррора; "
      "normal прекращает охоту. Контекст содержит world_id, координаты, карму и память.";
  EXPECT_EQ(catalogue::kDescription, expected);
  EXPECT_EQ(catalogue::kToolName, "tamiro_action");
  const auto list = tools();
  EXPECT_EQ(list.at(0).at("function").at("description").as_string(), expected);
}

TEST(Tools, EnumHoldsTheCatalogueInOrder) {
  const auto list = tools();
  // A reference into `list`, which therefore has to stay a named local for as long as `names` is
  // used.
  const auto& names = list.as_array()
                          .at(0).at("function").at("parameters").at("properties")
                          .at("action").at("enum").as_array();
  // Fatal because the tail loop subtracts from this unsigned size, which would wrap around on a
  // shorter list. With 38 names and a tail of 4, it checks indexes 34 to 37.
  ASSERT_EQ(names.size(), 38u);
  const std::vector<std::string> head = {"context", "spawn", "follow"};
  const std::vector<std::string> tail = {"horror_status", "transform_next_day", "forgive",
                                         "apologize"};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(names.at(i).as_string(), head[i]);
  for (std::size_t i = 0; i < tail.size(); ++i)
    EXPECT_EQ(names.at(names.size() - tail.size() + i).as_string(), tail[i]);
  // The literals above pin both ends of the order independently of `actions`; this loop then
  // compares by position, and at() throws if `actions` is the longer list.
  for (std::size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(names.at(i).as_string(), actions[i]);
}

}  // namespace
}  // namespace tamiro
