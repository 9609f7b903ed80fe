#include "voice/wav.hpp"
#include "voice/wav_stream.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

const std::string& formatChunk() {
  static const std::string fmt = header(0).substr(12, 24);  // the "fmt " chunk of the program's own header
  return fmt;
}

struct WAVCase {
  const char* name;
  std::string wav;
  std::optional<std::string> pcm;  // none: not split
};

// Files as synthesis services send them, and files that are none.
const std::vector<WAVCase>& wavCases() {
  const std::string& fmt = formatChunk();
  const std::string riff = std::string("RIFF\xff\xff\xff\xffWAVE", 12);
  static const std::vector<WAVCase> cases = {
      {"the program's own framing", wrapWAV("abcd"), "abcd"},
      {"other chunks before the data, one of odd length", riff + fmt + chunk("LIST", std::string("xyz\0", 4), 3) + chunk("data", "abcd", 4), "abcd"},
      {"a data chunk longer than the file is read to the end", riff + fmt + chunk("data", "abcdef", 0xFFFFFFFF), "abcdef"},
      {"a chunk after the data is no sound", riff + fmt + chunk("data", "abcd", 4) + chunk("LIST", "xy", 2), "abcd"},
      {"half a sample at the end is left out", riff + fmt + chunk("data", "abc", 3), "ab"},
      {"no format before the data", riff + chunk("data", "abcd", 4) + fmt, std::nullopt},
      {"a chunk cut short before the data", riff + fmt + chunk("LIST", "xy", 100), std::nullopt},
      {"no data chunk", riff + fmt, std::nullopt},
      {"not RIFF/WAVE", std::string(60, 'R'), std::nullopt},
  };
  return cases;
}

TEST(SplitWAV, FormatAndSamplesOfWhatSynthesisServicesSend) {
  for (const auto& c : wavCases()) {
    SCOPED_TRACE(c.name);
    const auto parts = splitWAV(c.wav);
    ASSERT_EQ(parts.has_value(), c.pcm.has_value());
    if (!parts) continue;
    EXPECT_EQ(parts->format, formatChunk());
    EXPECT_EQ(parts->pcm, *c.pcm);
  }
}

// A "fmt " chunk; `subFormat` makes it the extensible format (0xFFFE) around that tag.
std::string fmtChunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t width,
                     std::optional<std::uint16_t> subFormat = std::nullopt) {
  std::string c;
  const auto put = [&c](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) c.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  c += "fmt ";
  put(subFormat ? 40 : 16, 4);
  put(subFormat ? 0xFFFE : tag, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * width, 4);
  put(channels * width, 2);
  put(width * 8, 2);
  if (subFormat) {
    put(22, 2);
    put(width * 8, 2);
    put(0x4, 4);  // front centre
    put(*subFormat, 2);
    c += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return c;
}

std::string floats(const std::vector<float>& values) {
  std::string out;
  for (const float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i) & 0xFF));
  }
  return out;
}

// The stream a player is fed: integer samples of every width as floats on -1…1, under a float
// header of the same rate and channels; other formats as they are. Lengths are unknown (all ones).
TEST(StreamHeader, IntegerSamplesTravelAsFloats) {
  const std::string riff("RIFF\xff\xff\xff\xffWAVE", 12), data("data\xff\xff\xff\xff", 8);
  struct Case {
    const char* name;
    std::string format, pcm;
    std::string header, samples;  // what the stream carries
  };
  const std::vector<Case> cases = {
      {"16-bit, the program's own", formatChunk(), std::string("\x00\x00\xff\x7f\x00\x80\x00\x40", 8),
       fmtChunk(3, 1, 16000, 4), floats({0.0F, 32767.0F / 32768, -1.0F, 0.5F})},
      {"8-bit, unsigned, stereo", fmtChunk(1, 2, 22050, 1), std::string("\x80\x00\xff\xc0", 4),
       fmtChunk(3, 2, 22050, 4), floats({0.0F, -1.0F, 127.0F / 128, 0.5F})},
      {"24-bit", fmtChunk(1, 1, 24000, 3), std::string("\x00\x00\x80\x00\x00\x40\xff\xff\xff", 9),
       fmtChunk(3, 1, 24000, 4), floats({-1.0F, 0.5F, -1.0F / 8388608})},
      {"32-bit", fmtChunk(1, 1, 48000, 4), std::string("\x00\x00\x00\x80\x00\x00\x00\x40", 8),
       fmtChunk(3, 1, 48000, 4), floats({-1.0F, 0.5F})},
      {"extensible, integer", fmtChunk(1, 1, 24000, 2, 1), std::string("\x00\xc0", 2), fmtChunk(3, 1, 24000, 4),
       floats({-0.5F})},
      {"float already", fmtChunk(3, 1, 24000, 4), floats({0.25F}), fmtChunk(3, 1, 24000, 4), floats({0.25F})},
      {"extensible, float", fmtChunk(3, 1, 24000, 4, 3), floats({0.25F}), fmtChunk(3, 1, 24000, 4, 3),
       floats({0.25F})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamHeader(c.format), riff + c.header + data);
    EXPECT_EQ(streamSamples(c.format, c.pcm), c.samples);
  }
}

// However a file is cut into parts as it arrives, the samples handed on add up to what the whole
// file gives, and a file that is none is held whole.
TEST(ArrivingWAV, SamplesAsTheyComeAreTheWholeFilesSamples) {
  for (const auto& c : wavCases()) {
    // Every place for one cut, and a byte at a time.
    for (std::size_t cut = 0; cut <= c.wav.size() + 1; ++cut) {
      SCOPED_TRACE(std::string(c.name) + (cut > c.wav.size() ? ", a byte at a time" : ", cut at " + std::to_string(cut)));
      ArrivingWAV wav;
      std::string samples;
      std::optional<std::size_t> openedAfter;
      const auto add = [&](std::string_view bytes, std::size_t through) {
        wav.add(bytes);
        if (wav.open() && !openedAfter) openedAfter = through;
        const std::string more = wav.takeSamples();
        EXPECT_EQ(more.size() % 2, 0u) << "whole frames only";
        samples += more;
      };
      if (cut > c.wav.size()) {
        for (std::size_t i = 0; i < c.wav.size(); ++i) add(c.wav.substr(i, 1), i + 1);
      } else {
        add(c.wav.substr(0, cut), cut);
        add(c.wav.substr(cut), c.wav.size());
      }
      ASSERT_EQ(wav.open(), c.pcm.has_value());
      if (!c.pcm) {
        EXPECT_EQ(wav.held(), c.wav);
        continue;
      }
      EXPECT_EQ(wav.format(), formatChunk());
      EXPECT_EQ(samples, *c.pcm);
      EXPECT_TRUE(wav.held().empty());
      if (cut > c.wav.size()) {
        // Open as soon as the data chunk's header is there: the samples start right after it.
        EXPECT_EQ(openedAfter, c.wav.find("data") + 8) << "opened late";
      }
    }
  }
}

}  // namespace
}  // namespace tamiro
