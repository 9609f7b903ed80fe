/*
 * Fixes the JSON text that records and generic values are written as, and what is accepted on
 * reading. Sample and Inner name their members in a fields template that takes a visitor, so one
 * list serves both encode and decode. The write tests compare exact text. The read tests check the
 * status and the record too, because a decode that reports an error may still have filled other
 * fields.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace tamiro::json {
namespace {

struct Inner {
  std::string name;
  std::int64_t count = 0;
  template <class V> void fields(V& v) {
    v("name", name);
    v("count", count);
  }
};

// The defaults "default", 7 and 0.5 differ from empty and zero, so a test can tell a field left
// alone from one that was cleared.
struct Sample {
  std::string text = "default";
  bool flag = false;
  std::int64_t whole = 7;
  double real = 0.5;
  std::vector<Inner> items;
  boost::json::value any;
  std::string optional;
  Raw raw;
  template <class V> void fields(V& v) {
    v("text", text);
    v("flag", flag);
    v("whole", whole);
    v("real", real);
    v("items", items);
    v("any", any);
    // With omitEmpty an empty string leaves the whole member out of the output, while the other
    // empty fields are still written.
    v("optional", optional, omitEmpty);
    v("raw", raw);
  }
};

TEST(JsonWrite, StringEscapes) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"Тамиро ✓ 😀", "\"Тамиро ✓ 😀\""},
      {"мир\xe2\x80\xa8да\xffнет\"<", R"("мир\u2028да\ufffdнет\"\u003c")"},  // escapes inside a text
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                     // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong form: each byte on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(JsonWrite, NumbersAreShortestRoundTrip) {
  struct Case { double in; const char* out; };
  // Whole values lose their fraction, and plain digits hold through 1e20 and down to 0.000001;
  // 1e21 and 1.5e-7 take an exponent.
  const Case cases[] = {
      {1.0, "1"}, {0.0, "0"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.number(c.in);
    EXPECT_EQ(w.text(), c.out);
  }
}

TEST(JsonWrite, GenericMapsSortedRecordsInOrder) {
  auto v = *parse(R"({"stream":false,"model":"m","messages":[{"b":1,"a":{"z":1,"Z":2}}],"é":0,"e":1})");
  // Keys sort by their bytes at each depth: "Z" (0x5A) comes before "z" (0x7A), and "é", which
  // starts with 0xC3, comes last. Arrays keep their order.
  EXPECT_EQ(write(v), R"({"e":1,"messages":[{"a":{"Z":2,"z":1},"b":1}],"model":"m","stream":false,"é":0})");

  Sample s;
  s.items = {{"x<", 2}};
  s.any = *parse(R"({"b":[1.0,2],"a":null})");
  s.raw.text = R"({ "kept" :  1 })";
  // The record follows the order in fields, and only the generic value inside it is sorted. The
  // raw member keeps its odd spacing, and the empty optional is absent.
  EXPECT_EQ(encode(s),
            R"({"text":"default","flag":false,"whole":7,"real":0.5,"items":[{"name":"x\u003c","count":2}],)"
            R"("any":{"a":null,"b":[1,2]},"raw":{ "kept" :  1 }})");
  s.optional = "o";
  EXPECT_NE(encode(s).find(R"("optional":"o")"), std::string::npos);
}

TEST(JsonRead, RecordRules) {
  struct Case {
    const char* name;
    const char* in;
    bool ok;
    std::string text;
    std::int64_t whole;
    double real;
  };
  // Two kinds of failure differ in what they leave behind. A member of the wrong type spoils only
  // its own field, so {"whole":"3","text":"t"} fails yet sets text. Text that is not one complete
  // JSON value changes nothing: {"whole":1} x leaves whole at 7. When two spellings of a key both
  // match, the row expects the later member's value.
  const Case cases[] = {
      {"exact keys", R"({"text":"t","whole":3,"real":2})", true, "t", 3, 2},
      {"case-insensitive keys", R"({"TEXT":"t","Whole":3})", true, "t", 3, 0.5},
      {"exact key wins over folded", R"({"text":"exact","TEXT":"folded"})", true, "folded", 7, 0.5},
      {"null leaves defaults", R"({"text":null,"whole":null})", true, "default", 7, 0.5},
      {"unknown members ignored", R"({"other":[1,{"x":2}],"whole":1})", true, "default", 1, 0.5},
      {"wrong type keeps field, rest decoded", R"({"whole":"3","text":"t"})", false, "t", 7, 0.5},
      {"fraction is no integer", R"({"whole":1.5,"real":4})", false, "default", 7, 4},
      {"exponent is no integer", R"({"whole":1e2})", false, "default", 7, 0.5},
      {"integer beyond int64", R"({"whole":9223372036854775808})", false, "default", 7, 0.5},
      {"number for string", R"({"text":5,"whole":2})", false, "default", 2, 0.5},
      {"top-level null keeps all", "null", true, "default", 7, 0.5},
      {"top-level array fails", "[1]", false, "default", 7, 0.5},
      {"trailing data fails", R"({"whole":1} x)", false, "default", 7, 0.5},
      {"two values fail", R"({} {})", false, "default", 7, 0.5},
      {"empty text fails", "", false, "default", 7, 0.5},
      {"not JSON fails", "hello", false, "default", 7, 0.5},
      {"trailing white space is fine", "{\"whole\":4}\n ", true, "default", 4, 0.5},
  };
  for (const auto& c : cases) {
    Sample s;
    const Status st = decode(c.in, s);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.whole, c.whole) << c.name;
    EXPECT_EQ(s.real, c.real) << c.name;
  }
}

TEST(JsonRead, NestedListsKeepWhatDecodes) {
  Sample s;
  // Each element keeps its place in the list. The second loses only its name, and 7 and null each
  // leave an Inner with its defaults, so later indexes do not shift.
  const Status st = decode(R"({"items":[{"name":"a","count":1},{"name":2,"count":3},7,null]})", s);
  EXPECT_FALSE(st.ok());
  ASSERT_EQ(s.items.size(), 4u);
  EXPECT_EQ(s.items[0].name, "a");
  EXPECT_EQ(s.items[1].name, "");
  EXPECT_EQ(s.items[1].count, 3);
  EXPECT_EQ(s.items[2].count, 0);
  EXPECT_EQ(s.items[3].name, "");
}

TEST(JsonRead, RawKeepsExactBytes) {
  Sample s;
  ASSERT_TRUE(decode(R"({ "raw" : {"b":1, "a" : [1.0, "\u0041"]} , "whole":2})", s).ok());
  EXPECT_EQ(s.raw.text, R"({"b":1, "a" : [1.0, "\u0041"]})");
  EXPECT_EQ(s.whole, 2);

  Sample scalar;
  ASSERT_TRUE(decode(R"({"raw":-1.50e3})", scalar).ok());
  EXPECT_EQ(scalar.raw.text, "-1.50e3");

  Sample missing;
  // The key matches without regard to case, and neither the escaped quote nor the brace inside the
  // string may end the value early.
  ASSERT_TRUE(decode(R"({"RAW":"s\"}"})", missing).ok());
  EXPECT_EQ(missing.raw.text, R"("s\"}")");
}

TEST(JsonRead, InvalidUtf8IsKeptAndWrittenAsReplacement) {
  Sample s;
  ASSERT_TRUE(decode("{\"text\":\"a\xff\"}", s).ok());
  // Decoding passes the bad byte through unchanged; the replacement appears only when the text is
  // quoted.
  EXPECT_EQ(s.text, "a\xff");
  EXPECT_EQ(quote(s.text), R"("a\ufffd")");
}

// A surrogate escape that is not half of a proper pair reads as U+FFFD, in values and keys
// alike, and the rest of the text reads as usual.
TEST(JsonRead, LoneSurrogateEscapesReadAsReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* in;
    std::string text;
  };
  const Case cases[] = {
      {R"({"text":"ab\ud83d"})", "ab" + fffd},           // a high half at the end
      {R"({"text":"\udc00"})", fffd},                    // a low half alone
      {R"({"text":"\ud83d\u0041"})", fffd + "A"},        // a high half before no low one
      {R"({"text":"\ude00\ud83d"})", fffd + fffd},       // the halves in the wrong order
      {R"({"text":"\ud83d\ud83d\ude00"})", fffd + "😀"},  // the second high half has its pair
      {R"({"text":"\uD83D\uDE00\uDBFF"})", "😀" + fffd},
      {R"({"te\udc00xt":"other","text":"\ud800."})", fffd + "."},
      {R"({"text":"\\ud83d"})", "\\ud83d"},  // an escaped backslash, then plain letters
      {R"({"text":"\"\ud83d"})", "\"" + fffd},
  };
  for (const auto& c : cases) {
    Sample s;
    const Status st = decode(c.in, s);
    ASSERT_TRUE(st.ok()) << c.in << ": " << st.error().text;
    EXPECT_EQ(s.text, c.text) << c.in;
  }

  auto generic = parse(R"([{"\ud83d":["\udfff"]},"\ud83d\ude00"])");
  ASSERT_TRUE(generic.ok()) << generic.error().text;
  EXPECT_EQ(write(*generic), R"([{")" + fffd + R"(":[")" + fffd + R"("]},"😀"])");

  Sample raw;
  ASSERT_TRUE(decode(R"({"raw":["\ud83d"],"text":"\ud83d"})", raw).ok());
  EXPECT_EQ(raw.raw.text, R"(["\ud83d"])");  // raw members keep their bytes

  // Broken escapes still fail, and an error's offset is in the text as it came.
  EXPECT_FALSE(parse(R"("\ud83d\u12")").ok());
  EXPECT_FALSE(parse(R"("\ud83d)").ok());
  // Both escapes are six characters long, so equal messages show that replacing one with three
  // bytes of UTF-8 does not move the reported offset.
  EXPECT_EQ(parse(R"(["\ud83d"] x)").error().text, parse(R"(["\u0041"] x)").error().text);
}

// The reader rounds every number correctly, so that what the writer gives back reads as the
// same double again (Boost's own conversion was one unit off for some of these).
TEST(JsonRead, NumbersReadAsTheNearestDouble) {
  // The table reaches both ends of the range, from the smallest subnormal to the largest finite
  // double, and has texts with more digits than a double can hold.
  const char* const texts[] = {
      "1.03795e+304", "10379.5e300", "1.0379500000000001e+304", "2.2250738585072011e-308",
      "4.9406564584124654e-324", "1.7976931348623157e308", "0.1", "-0.30000000000000004",
      "123456789012345678901234567890.5", "3.14159265358979323846264338327950288",
  };
  for (const char* text : texts) {
    auto v = parse(text);
    // The kind is checked first because get_double must not be called on a value of another kind.
    ASSERT_TRUE(v.ok() && v->is_double()) << text;
    EXPECT_EQ(v->get_double(), std::strtod(text, nullptr)) << text;
    auto again = parse(write(*v));
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(again->get_double(), v->get_double()) << text;
  }
}

TEST(JsonRead, DeepNestingWithinLimit) {
  // Pins the nesting limit only between 5000 and 20000 levels. Past it, parse must return an error
  // and not exhaust the stack.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(parse(deep).ok());
  std::string tooDeep(20000, '[');
  tooDeep += std::string(20000, ']');
  EXPECT_FALSE(parse(tooDeep).ok());
}

}  // namespace
}  // namespace tamiro::json
