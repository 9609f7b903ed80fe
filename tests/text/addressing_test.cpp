#include "dialogue/addressing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamiro {
namespace {

using Opt = std::optional<std::string>;
const Opt kNotAddressed = std::nullopt;

TEST(Addressed, PrefixesSeparatorsAndTheRest) {
  struct Case {
    std::string_view line;
    Opt rest;
  };
  const Case cases[] = {
      {"Тамиро, как дела?", "как дела?"},
      {"  ТАМИРО:   привет  ", "привет"},
      {"TAMIRO help me", "help me"},
      {"!T погода", "погода"},
      {"tamiro,привет", "привет"},
      {"ТаМиРо, Как Дела", "Как Дела"},  // the rest keeps the player's capitals
      // Full stop, exclamation and question marks let the prefix count but stay in the rest.
      {"тамиро. привет", ". привет"},
      {"тамиро! привет", "! привет"},
      {"тамиро? где я", "? где я"},
      // Tab and line feed separate; the final trim removes them.
      {"тамиро\tпривет", "привет"},
      {"тамиро\nпривет", "привет"},
      // Only comma, colon and space are cut, then white space is trimmed.
      {"tamiro:::,, x", "x"},
      {"тамиро ,: \t x", "x"},
      {"\xe3\x80\x80тамиро, x\xe3\x80\x80", "x"},
      // Nothing after the address: not addressed.
      {"тамиро", kNotAddressed},
      {"тамиро, ", kNotAddressed},
      {"TAMIRO ,:", kNotAddressed},
      {"!t", kNotAddressed},
      // A letter or any other character that is not a separator follows the prefix.
      {"тамировед, привет", kNotAddressed},
      {"!tпогода", kNotAddressed},
      {"!tamiro, x", kNotAddressed},
      {"тамиро\xc2\xa0привет", kNotAddressed},  // U+00A0 is white space but no separator
      {"тамиро—привет", kNotAddressed},
      {"тамиро\xff", kNotAddressed},
      // The prefix must open the line.
      {"эй, тамиро, привет", kNotAddressed},
      {"\xffтамиро, x", kNotAddressed},
      // Once a prefix is accepted no other is tried, and the rest is not examined again.
      {"тамиро, !t x", "!t x"},
      {"тамиро, тамиро", "тамиро"},
      // Bytes after the address are passed on as they are.
      {"тамиро,\xff", "\xff"},
      // U+0130 lowers to the one-byte "i": the rest still starts right after the name.
      {"TAMİRO, привет", "привет"},
      {"", kNotAddressed},
      {" \t\n ", kNotAddressed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addressed(c.line), c.rest) << testing::PrintToString(std::string(c.line));
  }
}

TEST(ChatQuestion, AddressedAndPlainLinesUnderBothSettings) {
  struct Case {
    std::string_view line;
    Opt open;      // requireAddress false
    Opt required;  // requireAddress true
  };
  const Case cases[] = {
      {"Тамиро, как дела?", "как дела?", "как дела?"},
      {"  ТАМИРО:   привет  ", "привет", "привет"},
      {"тамиро", "тамиро", kNotAddressed},
      {"тамиро, ", "тамиро,", kNotAddressed},
      {"тамировед, привет", "тамировед, привет", kNotAddressed},
      {"  просто текст \t", "просто текст", kNotAddressed},
      {"тамиро, слушай", "слушай", "слушай"},
      // Commands and tagged lines never are questions, even after leading blanks.
      {"/tp @s 0 64 0", kNotAddressed, kNotAddressed},
      {"  /help", kNotAddressed, kNotAddressed},
      {"[tamiro-rpc] {\"id\":\"x\"}", kNotAddressed, kNotAddressed},
      {"[Тамиро] привет", kNotAddressed, kNotAddressed},
      // The slash rule looks at the line, not at the rest after the address.
      {"тамиро, /help", "/help", "/help"},
      {"", kNotAddressed, kNotAddressed},
      {" \t\r\n\xe2\x80\xa8", kNotAddressed, kNotAddressed},
      {"\xff", "\xff", kNotAddressed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
    EXPECT_EQ(chatQuestion(c.line, false), c.open);
    EXPECT_EQ(chatQuestion(c.line, true), c.required);
  }
}

TEST(ListenWords, OnlyTheExactWords) {
  EXPECT_TRUE(isListenWord("микрофон"));
  EXPECT_TRUE(isListenWord("слушай"));
  for (std::string_view q : {"Микрофон", "микрофон!", "слушай меня", " слушай", "СЛУШАЙ", ""}) {
    EXPECT_FALSE(isListenWord(q)) << q;
  }
  // An addressed listen word reaches the worker as the bare word.
  const Opt q = chatQuestion("Тамиро, слушай", true);
  ASSERT_TRUE(q);
  EXPECT_TRUE(isListenWord(*q));
}

}  // namespace
}  // namespace tamiro
