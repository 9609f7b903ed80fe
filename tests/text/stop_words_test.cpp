/*
 * Checks that isStopWord accepts an utterance only if one stop word remains once case, blanks,
 * punctuation and stray bytes are set aside; a second or longer word fails.
 */
#include "voice/stop_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamiro {
namespace {

TEST(StopWord, OneStopWordAloneInAnyCaseAndPunctuation) {
  struct Case {
    std::string_view utterance;
    bool stops;
  };
  // "сто п" fails because a blank ends a word: the pieces are not joined.
  const Case cases[] = {
      {"стоп", true},
      {"Хватит!", true},
      {"ЗАМОЛЧИ.", true},
      {"  «Стоп…»  ", true},
      {"— хватит, —", true},
      {"\xffстоп\xff", true},  // stray bytes around the word are no word
      {"стоп стоп", false},
      {"стоп, пожалуйста", false},
      {"стопка", false},
      {"не замолчи", false},
      {"замолчите", false},
      {"stop", false},
      {"сто п", false},
      {"", false},
      {"?!", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.utterance)));
    EXPECT_EQ(isStopWord(c.utterance), c.stops);
  }
}

}  // namespace
}  // namespace tamiro
