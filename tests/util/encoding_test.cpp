#include "util/encoding.hpp"
#include "util/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tamiro {
namespace {

TEST(Base64, RoundTripsWithAndWithoutPadding) {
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
  for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Z===", "Zm-_", "Zm 8=", "Zm8=Zm8=", "====", "Zg=a"})
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  for (const char* bad : {"Zm8=", "Zm9", "Z", "Zm_v"})
    EXPECT_FALSE(base64DecodeUnpadded(bad).ok()) << bad;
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
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Hex, LowerCase) { EXPECT_EQ(hexLower(std::string("\x00\xab\xff", 3)), "00abff"); }

}  // namespace
}  // namespace tamiro
