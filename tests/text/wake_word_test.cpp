#include "voice/wake_word.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamiro {
namespace {

using Opt = std::optional<std::string>;
const Opt kNoQuestion = std::nullopt;

TEST(WakeQuestion, NameAsAWholeWordAndTheWordsAfterIt) {
  struct Case {
    std::string_view text;
    std::string_view name;
    Opt question;
  };
  const Case cases[] = {
      {"Тамиро, сколько времени?", "", "сколько времени?"},
      {"эй тамиро", "", ""},
      {"тамиро, слушай", "", "слушай"},  // the listen word, queued like a typed one
      {"Hey TAMIRO! Open the door", "", "Open the door"},
      {"TAMIRO — открой дверь", "", "открой дверь"},
      {"tamiro:;.,!? -—\n\tx", "", "x"},
      {"тамиро - - да -", "", "да -"},     // only the start is trimmed
      {"тамиро… да", "", "… да"},          // the ellipsis is not in the trim set
      {"tamiro_ стой", "", "_ стой"},      // the underscore ends a word but is not trimmed
      // Letters and decimal digits on either side make the name part of a longer word.
      {"тамирошка", "", kNoQuestion},
      {"мотамиро", "", kNoQuestion},
      {"tamiro2", "", kNoQuestion},
      {"1тамиро", "", kNoQuestion},
      {"٣тамиро", "", kNoQuestion},
      {"тамиро٣ да", "", kNoQuestion},
      // The leftmost word start that matches wins.
      {"мотамиро тамиро, да", "", "да"},
      {"tamiro2 tamiro go", "", "go"},
      // Custom names come after the fixed ones at one position, but position comes first.
      {"шар, прыгни", "Шар", "прыгни"},
      {"Тамиро-шар, стой", "Шар", "шар, стой"},
      {"шар тамиро, x", "Шар", "тамиро, x"},
      {"шарик, стой", "Шар", kNoQuestion},
      {"шар, прыгни", "", kNoQuestion},
      {"ШАР прыгни", "шАр", "прыгни"},
      // Invalid bytes are characters of their own: no word, and U+FFFD in the question.
      {"\xffтамиро да", "", "да"},
      {"тамиро, \xff да", "", "\xef\xbf\xbd да"},
      {"тамиро\xff", "", "\xef\xbf\xbd"},
      {"TAMİRO, x", "", "x"},
      {"", "", kNoQuestion},
      {"привет", "", kNoQuestion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " name " +
                 testing::PrintToString(std::string(c.name)));
    EXPECT_EQ(wakeQuestion(c.text, c.name), c.question);
  }
}

}  // namespace
}  // namespace tamiro
