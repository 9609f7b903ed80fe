/*
 * Covers base64 with and without padding, lower-case hex, and the form of the ids from newID. The
 * base64 tests first send bytes through encoder and decoder, then give both decoders texts they
 * must refuse, then place line breaks around and inside the groups of four.
 */
#include "util/encoding.hpp"
#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tamiro {
namespace {

TEST(Base64, RoundTripsWithAndWithoutPadding) {
  // Lengths 0 to 6 meet each remainder modulo 3, hence each amount of padding. The last string is
  // given its length because its zero byte would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    const auto padded = base64Encode(s);
    const auto bare = base64Encode(s, false);
    EXPECT_EQ(padded.size() % 4, 0u);
    EXPECT_EQ(bare.find('='), std::string::npos);
    EXPECT_EQ(*base64Decode(padded), s);
    EXPECT_EQ(*base64DecodeUnpadded(bare), s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
}

TEST(Base64, StrictDecoding) {
  // Unused low bits must be zero: "Zm8=" is "fo", but in "Zm9=" the 9 sets a bit that belongs to
  // no byte. The URL alphabet's - and _ are refused as well.
  for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Z===", "Zm-_", "Zm 8=", "Zm8=Zm8=", "====", "Zg=a"})
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  for (const char* bad : {"Zm8=", "Zm9", "Z", "Zm_v"})
    EXPECT_FALSE(base64DecodeUnpadded(bad).ok()) << bad;
}

// Tools wrap base64 at 76 columns and end it with a line break; the breaks are skipped
// wherever they stand, and every other rule holds around them.
TEST(Base64, SkipsLineBreaksOnly) {
  std::string bytes(100, '\0');
  // 37 is odd, so the 100 bytes all differ modulo 256. They encode to 136 characters, which wrap
  // into lines of 76 and 60.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37);
  const std::string flat = base64Encode(bytes);
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    std::string wrapped;
    for (std::size_t i = 0; i < flat.size(); i += 76) wrapped += flat.substr(i, 76) + lineEnd;
    EXPECT_EQ(*base64Decode(wrapped), bytes);
  }

  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case c : {Case{"Zm9v\nYmFy", "foobar"}, Case{"\r\nZm8=", "fo"}, Case{"Zm\r\n8=", "fo"},
                       Case{"Zm8\n=", "fo"}, Case{"Zg=\n=\n\n", "f"}, Case{"\n", ""}}) {
    auto decoded = base64Decode(c.in);
    ASSERT_TRUE(decoded.ok()) << c.in << ": " << decoded.error().text;
    EXPECT_EQ(*decoded, c.out) << c.in;
  }
  EXPECT_EQ(*base64DecodeUnpadded("Zm\n8\r\n"), "fo");

  // A skipped break counts for nothing: "Zm8\n" still lacks its padding, and "Zm8=\nZm8=" is still
  // data after the end.
  for (const char* bad : {"Zm8=\n=", "Zm\t8=", "Zm 8=\n", "Zm9=\n", "Zm8\n", "Z\n===", "Zm8=\nZm8=", "\n="})
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  EXPECT_FALSE(base64DecodeUnpadded("Zm8\n=").ok());
}

TEST(Ids, FormAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newID();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-');
      else EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
    }
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the 200 ids made.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Hex, LowerCase) { EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff"); }

}  // namespace
}  // namespace tamiro
