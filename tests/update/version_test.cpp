/*
 * Pins down which texts count as a three-part version number and when one such version is newer
 * than another. Both tests walk a table of cases and print the failing text. The comparison table
 * holds malformed texts too, for which the answer must be a plain false.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace tamiro {
namespace {

TEST(VersionNumbers, CanonicalThreePartNumbersOnly) {
  struct Valid {
    const char* text;
    std::array<std::int64_t, 3> numbers;
  };
  // 9223372036854775807 is INT64_MAX and must still parse; the refused texts below hold the next
  // number up, which must fail and not wrap.
  for (const Valid& v :
       {Valid{"0.0.0", {0, 0, 0}}, Valid{"1.2.3", {1, 2, 3}}, Valid{"10.0.12", {10, 0, 12}},
        Valid{"0.3.1", {0, 3, 1}}, Valid{"9223372036854775807.0.1", {INT64_MAX, 0, 1}}}) {
    auto n = versionNumbers(v.text);
    ASSERT_TRUE(n.ok()) << v.text;
    EXPECT_EQ(*n, v.numbers) << v.text;
  }
  for (const char* bad : {"1.2",
                          "1.2.3.4",
                          "01.2.3",
                          "1.2.-3",
                          "+1.2.3",
                          "1..3",
                          "1.2.3 ",
                          " 1.2.3",
                          "1.2.99999999999999999999",
                          "9223372036854775808.0.0",
                          "",
                          "..",
                          "1.2.",
                          ".1.2",
                          "1.2.3.",
                          "1.2.0x3",
                          "1.2.00",
                          "v1.2.3",
                          "1.2.3-rc1",
                          "١.٢.٣"}) {
    auto n = versionNumbers(bad);
    ASSERT_FALSE(n.ok()) << bad;
    EXPECT_EQ(n.error().text, "invalid version") << bad;
  }
}

TEST(Newer, ComparesNumbersPartByPart) {
  struct Case {
    const char* next;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers: 0.10.0 beats 0.9.9 because 10 > 9, though as text "1" sorts before
  // "9". By value 00.4.0 would beat 0.3.1, but its leading zero makes it no version.
  for (const Case& c :
       {Case{"0.3.2", "0.3.1", true}, Case{"0.10.0", "0.9.9", true}, Case{"1.0.0", "0.99.99", true},
        Case{"0.3.10", "0.3.9", true}, Case{"0.3.1", "0.3.1", false}, Case{"0.3.0", "0.3.1", false},
        Case{"0.2.9", "0.3.1", false}, Case{"1.0", "0.3.1", false}, Case{"0.3.2", "0.3", false},
        Case{"", "0.3.1", false}, Case{"00.4.0", "0.3.1", false}}) {
    EXPECT_EQ(newer(c.next, c.current), c.newer) << c.next << " over " << c.current;
  }
}

}  // namespace
}  // namespace tamiro
