#include "voice/wav.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tamiro {
namespace {

std::uint32_t u32At(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// The whole header for a data chunk of n bytes, spelled out byte by byte.
std::string header(std::uint32_t n) {
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
  };
  return "RIFF" + le32(n + 36) + "WAVEfmt " + std::string("\x10\0\0\0", 4) +
         std::string("\x01\0\x01\0", 4) + std::string("\x80\x3e\0\0", 4) +
         std::string("\x00\x7d\0\0", 4) + std::string("\x02\0\x10\0", 4) + "data" + le32(n);
}

TEST(WrapWAV, EmptyInputIsTheBareHeader) {
  const std::string wav = wrapWAV("");
  ASSERT_EQ(wav.size(), kWAVHeaderBytes);
  EXPECT_EQ(u32At(wav, 4), 36u);
  EXPECT_EQ(u32At(wav, 40), 0u);
  EXPECT_EQ(wav, header(0));
}

TEST(WrapWAV, OneFrameFollowsTheHeaderUnchanged) {
  std::string pcm(3200, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
  const std::string wav = wrapWAV(pcm);
  ASSERT_EQ(wav.size(), 3244u);
  EXPECT_EQ(u32At(wav, 4), 3236u);
  EXPECT_EQ(u32At(wav, 40), 3200u);
  EXPECT_EQ(wav.substr(0, kWAVHeaderBytes), header(3200));
  EXPECT_EQ(wav.substr(kWAVHeaderBytes), pcm);
}

TEST(WrapWAV, OddLengthGetsNoPadByte) {
  const std::string wav = wrapWAV("abc");
  EXPECT_EQ(wav, header(3) + "abc");
}

}  // namespace
}  // namespace tamiro
