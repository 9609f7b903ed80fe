/*
 * Fixes the UTF-8 and character rules that text handling here builds on. Decoding takes one
 * character from either end of a byte string and encoding is its inverse; the properties and the
 * lower-case mapping work on single code points, and the string helpers follow the same rules over
 * whole texts. The rule they share is that a byte which belongs to no valid sequence is a
 * character of its own, so bad input is still counted, cut and trimmed predictably.
 */
#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tamiro::unicode {
namespace {

// Decoding gives this rune both for an invalid byte and for a real U+FFFD in the text. Only the
// size tells them apart: 1 for the invalid byte, 3 for the bytes ef bf bd.
constexpr char32_t R = kReplacement;

TEST(Decode, ValidSequencesAtTheirBoundaries) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
    std::size_t size;
  };
  // The cases sit on both sides of each change of length, 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, and on both sides of the surrogate gap, 0xD7FF and 0xE000.
  const Case cases[] = {
      {"A", 'A', 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xd0\xaf", U'Я', 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xd0\xaf\xff", U'Я', 2},  // only the first character is read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Decoded d = decode(c.bytes);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(Decode, EveryInvalidFormIsOneReplacementByte) {
  // The size stays 1 even when more bytes of the broken sequence follow, so a caller that steps by
  // it looks at those bytes again: e2 82 41 reads as two replacements and then "A".
  const std::string_view cases[] = {
      "\x80",              // continuation without a lead
      "\xbf",
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong 0x7F
      "\xe0\x80\x80",      // overlong three-byte forms
      "\xe0\x9f\xbf",
      "\xed\xa0\x80",      // surrogates
      "\xed\xbf\xbf",
      "\xf0\x80\x80\x80",  // overlong four-byte forms
      "\xf0\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf5\x80\x80\x80",
      "\xff",
      "\xfe",
      "\xd0",              // truncated sequences
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xd0\x41",          // lead followed by a non-continuation
      "\xe2\x82\x41",
      "\xf0\x9f\x98\x41",
  };
  for (std::string_view bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    const Decoded d = decode(bytes);
    EXPECT_EQ(d.rune, R);
    EXPECT_EQ(d.size, 1u);
  }
  // Size 0 is kept for empty input, so a loop that advances by the size has to stop at the end of
  // the text itself.
  EXPECT_EQ(decode("").size, 0u);
}

TEST(Decode, LastCharacterReadsBackwardsByTheSameRules) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
    std::size_t size;
  };
  // A longer sequence counts only if it ends exactly where the text ends. In e2 80 a8 80 the first
  // three bytes are a valid U+2028, but the last byte is not part of it, so the answer is that one
  // byte as a replacement.
  const Case cases[] = {
      {"x", 'x', 1},
      {"a\xd0\xb0", U'а', 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"x\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xd0", R, 1},
      {"\xb0", R, 1},
      {"\xd0\xb0\xb0", R, 1},          // a continuation too many
      {"\xe0\x80\x80", R, 1},          // overlong
      {"\xed\xa0\x80", R, 1},          // surrogate
      {"\x80\x80\x80\x80\x80", R, 1},  // no lead within reach
      {"\xe2\x80\xa8\x80", R, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Decoded d = decodeLast(c.bytes);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  EXPECT_EQ(decodeLast("").size, 0u);
}

TEST(Encode, RoundTripsEveryScalarValueAndReplacesTheRest) {
  // Surrogates lie inside this range but are no scalar values, so they take the replacement branch
  // below.
  for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
    char buf[kMaxEncodedBytes];
    const std::size_t n = encode(c, buf);
    const Decoded d = decode(std::string_view(buf, n));
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    ASSERT_EQ(d.rune, surrogate ? R : c) << std::hex << std::uint32_t(c);
    // This also proves that a surrogate is written as U+FFFD. Its raw three bytes would decode to
    // R as well, but with size 1 against n = 3.
    ASSERT_EQ(d.size, n) << std::hex << std::uint32_t(c);
  }
  std::string out;
  // 0x110000 is the first value past the range and comes out as ef bf bd; the next call adds d1 91
  // behind it, so append keeps what the string already holds.
  append(out, 0x110000);
  append(out, U'ё');
  EXPECT_EQ(out, "\xef\xbf\xbd\xd1\x91");
}

TEST(Properties, WhiteSpace) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u2005', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f',
                     U'\u3000'}) {
    EXPECT_TRUE(isSpace(c)) << std::hex << std::uint32_t(c);
  }
  // U+200B, U+200C, U+2060 and U+FEFF have no visible width but are not white space in Unicode, so
  // trimming must leave them alone.
  for (char32_t c : {U'\0', U'\x1c', U'\x1f', U'a', U'_', U'\u180e', U'\u200b', U'\u200c',
                     U'\u2060', U'\ufeff', R}) {
    EXPECT_FALSE(isSpace(c)) << std::hex << std::uint32_t(c);
  }
}

TEST(Properties, LettersAndDecimalDigits) {
  // Lu, Ll, Lt, Lm, Lo in several scripts.
  for (char32_t c : {U'a', U'Z', U'Я', U'ё', U'ǅ', U'ʰ', U'中', U'ª', U'ß', U'\U00010400'}) {
    EXPECT_TRUE(isLetter(c)) << std::hex << std::uint32_t(c);
    EXPECT_FALSE(isDecimalDigit(c)) << std::hex << std::uint32_t(c);
  }
  for (char32_t c : {U'0', U'9', U'٣', U'५', U'５', U'\U0001D7CE'}) {
    EXPECT_TRUE(isDecimalDigit(c)) << std::hex << std::uint32_t(c);
    EXPECT_FALSE(isLetter(c)) << std::hex << std::uint32_t(c);
  }
  // Marks, other numbers, letter numbers, punctuation and symbols are neither.
  for (char32_t c : {U'_', U'-', U' ', U'\u0301', U'²', U'Ⅳ', U'€', U'—', U'…', R, U'\x7f'}) {
    EXPECT_FALSE(isLetter(c)) << std::hex << std::uint32_t(c);
    EXPECT_FALSE(isDecimalDigit(c)) << std::hex << std::uint32_t(c);
  }
}

TEST(Properties, SimpleLowerCaseMapping) {
  struct Case {
    char32_t from, to;
  };
  // The simple mapping turns one code point into exactly one other, without context: U+0130
  // becomes a plain "i" with no combining dot, and capital sigma becomes σ even where a word would
  // end in ς. Values without a lower-case form, even those past the Unicode range, come back
  // unchanged.
  const Case cases[] = {
      {'A', 'a'},         {'Z', 'z'},         {'a', 'a'},         {'@', '@'},
      {'[', '['},         {U'À', U'à'},       {U'Þ', U'þ'},       {U'×', U'×'},
      {U'Я', U'я'},       {U'Ё', U'ё'},       {U'Т', U'т'},       {U'я', U'я'},
      {U'Ā', U'ā'},       {U'ā', U'ā'},       {U'Ÿ', U'ÿ'},       {U'Ǆ', U'ǆ'},
      {U'ǅ', U'ǆ'},       {U'Σ', U'σ'},       {U'ς', U'ς'},       {U'ß', U'ß'},
      {U'ẞ', U'ß'},       {U'İ', U'i'},       {U'\u212a', U'k'},  {U'\u2126', U'ω'},
      {U'Ա', U'ա'},       {U'Ⅳ', U'ⅳ'},       {U'Ⓐ', U'ⓐ'},       {U'Ａ', U'ａ'},
      {U'\U00010400', U'\U00010428'},         {'5', '5'},         {R, R},
      {0x110000, 0x110000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toLowerSimple(c.from), c.to) << std::hex << std::uint32_t(c.from);
  }
}

TEST(Strings, TrimSpace) {
  struct Case {
    std::string_view in, out;
  };
  // Only the ends are cut, and the bytes between them are not rewritten: " \xff " loses its blanks
  // but keeps the invalid byte, where toLower would replace it.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"a b", "a b"},
      {" \t\nx\r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},          // U+00A0, U+3000
      {"\xe2\x80\xa8x y\xe2\x80\xa9", "x y"},  // U+2028, U+2029
      {"\xc2\x85x", "x"},                      // U+0085 as a character...
      {"\x85x", "\x85x"},                      // ...but not as a stray byte
      {" \xff ", "\xff"},
      {"x \xe2\x80", "x \xe2\x80"},            // a truncated U+2028 is not space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // U+200B is not white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Strings, ToLowerReplacesInvalidBytes) {
  struct Case {
    std::string_view in, out;
  };
  // The result can differ in length from the input, so byte offsets do not carry over from one to
  // the other. "A\xe2\x82" grows from 3 bytes to 7, as each bad byte becomes three, while "TAMİRO"
  // shrinks from 7 to 6.
  const Case cases[] = {
      {"", ""},
      {"Hello, World!", "hello, world!"},
      {"ТАМИРО", "тамиро"},
      {"TAMİRO", "tamiro"},
      {"\xff", "\xef\xbf\xbd"},
      {"A\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80Я", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdя"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toLower(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(Strings, CountAndCutByCodePoints) {
  struct Case {
    std::string_view in;
    std::size_t count;
    std::size_t keep;
    std::string_view kept;
  };
  // A limit above the count returns the whole text. Cutting copies bytes as they are, so an
  // invalid byte that is kept stays raw. The last literal is split because a hex escape would take
  // the "b" as another digit.
  const Case cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 5, "abc"},
      {"abc", 3, 0, ""},
      {"тамиро", 6, 3, "там"},
      {"тамиро", 6, 6, "тамиро"},
      {"\xf0\x9f\x98\x80x", 2, 1, "\xf0\x9f\x98\x80"},
      {"\xff\xfe", 2, 1, "\xff"},
      {"a\xf0\x9f\x98", 4, 2, "a\xf0"},  // a truncated sequence is three characters
      {"\xe2\x82\xac" "b", 2, 1, "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(countCodePoints(c.in), c.count);
    EXPECT_EQ(firstCodePoints(c.in, c.keep), c.kept);
  }
}

}  // namespace
}  // namespace tamiro::unicode
