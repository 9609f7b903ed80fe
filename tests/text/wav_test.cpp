#include "voice/wav.hpp"
#include "voice/wav_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// A chunk: id, little-endian size, contents.
std::string chunk(const std::string& id, const std::string& contents, std::uint32_t size) {
  return id + std::string{char(size & 0xFF), char(size >> 8 & 0xFF), char(size >> 16 & 0xFF), char(size >> 24)} + contents;
}

TEST(SplitWAV, FormatAndSamplesOfWhatSynthesisServicesSend) {
  const std::string fmt = header(0).substr(12, 24);  // the "fmt " chunk of the program's own header
  const std::string riff = std::string("RIFF\xff\xff\xff\xffWAVE", 12);
  struct Case {
    const char* name;
    std::string wav;
    std::optional<std::string> pcm;  // none: not split
  };
  const Case cases[] = {
      {"the program's own framing", wrapWAV("abcd"), "abcd"},
      {"other chunks before the data, one of odd length", riff + fmt + chunk("LIST", std::string("xyz\0", 4), 3) + chunk("data", "abcd", 4), "abcd"},
      {"a data chunk longer than the file is read to the end", riff + fmt + chunk("data", "abcdef", 0xFFFFFFFF), "abcdef"},
      {"half a sample at the end is left out", riff + fmt + chunk("data", "abc", 3), "ab"},
      {"no format before the data", riff + chunk("data", "abcd", 4) + fmt, std::nullopt},
      {"a chunk cut short before the data", riff + fmt + chunk("LIST", "xy", 100), std::nullopt},
      {"no data chunk", riff + fmt, std::nullopt},
      {"not RIFF/WAVE", std::string(60, 'R'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = splitWAV(c.wav);
    ASSERT_EQ(parts.has_value(), c.pcm.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->format, fmt);
    EXPECT_EQ(parts->pcm, *c.pcm);
  }
  // A stream of the program's format: its header then, for unknown lengths, all ones.
  EXPECT_EQ(streamHeader(fmt), riff + fmt + "data\xff\xff\xff\xff");
}

}  // namespace
}  // namespace tamiro
