/*
 * Checks how a stream of 16-bit sound frames becomes one utterance. Before speech, frames only
 * pass through a bounded pre-roll; the first frame that reaches the threshold puts that pre-roll
 * and itself into pcm, and later frames are appended, silent ones too. frame returns true while it
 * wants more and false once enough silent frames have come in a row or pcm has reached its limit.
 * All state lives in the Utterance, so the order of frames matters.
 */
#include "voice/vad.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tamiro {
namespace {

std::string samples(const std::vector<std::int16_t>& v) {
  std::string out;
  for (std::int16_t s : v) {
    // Going through the unsigned type keeps the sign out of the shift: -32768 becomes 0x8000 and
    // is stored as 00 80.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// One 3200-byte frame of a constant sample: its level is |value|.
std::string steady(std::int16_t value) {
  return samples(std::vector<std::int16_t>(kFrameBytes / 2, value));
}

TEST(Level, RootMeanSquareOfLittleEndianSamples) {
  struct Case {
    std::string pcm;
    double want;
  };
  // The sample -32768 has level 32768, which does not fit in 16 bits. For 3 and 4 the mean square
  // is (9 + 16) / 2 = 12.5.
  const Case cases[] = {
      {"", 0},
      {"\x01", 0},
      {std::string(kFrameBytes, '\0'), 0},
      {samples({256}), 256},
      {std::string("\x00\x01", 2), 256},  // low byte first
      {samples({-32768}), 32768},
      {samples({1000, -1000, 1000, -1000}), 1000},
      {samples({3, 4}), std::sqrt(12.5)},
      {samples({16, 32}) + "\x7f", std::sqrt((256.0 + 1024.0) / 2)},  // odd byte ignored
      {steady(-1234), 1234},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(level(c.pcm), c.want) << c.pcm.size() << " bytes";
  }
}

constexpr double kThreshold = 1000;

Utterance fresh() {
  Utterance u;
  u.threshold = kThreshold;
  return u;
}

TEST(Frame, ThresholdIsVoicedAndZerosAreSilent) {
  Utterance atThreshold = fresh();
  EXPECT_TRUE(atThreshold.frame(steady(1000)));
  EXPECT_EQ(atThreshold.voiced, 1);
  EXPECT_EQ(atThreshold.pcm, steady(1000));

  Utterance below = fresh();
  EXPECT_TRUE(below.frame(steady(999)));
  EXPECT_EQ(below.voiced, 0);
  EXPECT_TRUE(below.pcm.empty());

  Utterance quiet;
  quiet.threshold = 1;  // the lowest threshold the configuration allows
  EXPECT_TRUE(quiet.frame(std::string(kFrameBytes, '\0')));
  EXPECT_TRUE(quiet.pcm.empty());
  EXPECT_EQ(quiet.voiced, 0);
  EXPECT_EQ(quiet.silence, 0);  // counters wait for speech
}

TEST(Frame, PreRollIsExactlyTheLastSilenceBeforeSpeech) {
  Utterance u = fresh();
  // Ten silent frames, each recognisable by its sample value.
  std::string silence;
  // Values 1 to 10 stay far below the threshold of 1000, and being distinct they show which frames
  // the pre-roll kept.
  for (std::int16_t i = 1; i <= 10; ++i) {
    const std::string f = steady(i);
    silence += f;
    EXPECT_TRUE(u.frame(f));
  }
  EXPECT_EQ(u.pre, silence.substr(silence.size() - kPreRollBytes));
  const std::string speech = steady(5000);
  EXPECT_TRUE(u.frame(speech));
  EXPECT_EQ(u.pcm, silence.substr(silence.size() - kPreRollBytes) + speech);
  EXPECT_EQ(u.voiced, 1);
  EXPECT_EQ(u.silence, 0);
}

TEST(Frame, ShortSilenceGivesAShortPreRoll) {
  Utterance u = fresh();
  EXPECT_TRUE(u.frame(steady(7)));
  EXPECT_TRUE(u.frame(steady(8)));
  EXPECT_TRUE(u.frame(steady(3000)));
  EXPECT_EQ(u.pcm, steady(7) + steady(8) + steady(3000));
}

TEST(Frame, SpeechInTheFirstFrameHasNoPreRoll) {
  Utterance u = fresh();
  EXPECT_TRUE(u.frame(steady(3000)));
  EXPECT_EQ(u.pcm, steady(3000));
}

TEST(Frame, EighthSilentFrameEndsAndIsKept) {
  Utterance u = fresh();
  ASSERT_TRUE(u.frame(steady(3000)));
  // Counting from 1 feeds one silent frame fewer than the end needs, so the call after the loop is
  // the one that ends it.
  for (int i = 1; i < kSilentFramesToEnd; ++i) {
    ASSERT_TRUE(u.frame(steady(10))) << "silent frame " << i;
  }
  EXPECT_FALSE(u.frame(steady(10)));
  EXPECT_EQ(u.pcm.size(), (1 + kSilentFramesToEnd) * kFrameBytes);
  EXPECT_EQ(u.pcm.substr(u.pcm.size() - kFrameBytes), steady(10));
  EXPECT_EQ(u.silence, kSilentFramesToEnd);
  EXPECT_EQ(u.voiced, 1);
}

TEST(Frame, SpeechRestartsTheSilenceCount) {
  Utterance u = fresh();
  ASSERT_TRUE(u.frame(steady(3000)));
  for (int i = 0; i < kSilentFramesToEnd - 1; ++i) ASSERT_TRUE(u.frame(steady(0)));
  ASSERT_TRUE(u.frame(steady(3000)));
  EXPECT_EQ(u.silence, 0);
  EXPECT_EQ(u.voiced, 2);
  // Had the count not restarted, the first of these frames would already end the utterance.
  for (int i = 0; i < kSilentFramesToEnd - 1; ++i) ASSERT_TRUE(u.frame(steady(0)));
  EXPECT_FALSE(u.frame(steady(0)));
}

TEST(Frame, ContinuousSpeechStopsAtExactlyTheLimit) {
  const std::string speech = steady(3000);
  for (int preFrames : {0, 3, 5}) {
    SCOPED_TRACE(preFrames);
    Utterance u = fresh();
    for (int i = 0; i < preFrames; ++i) ASSERT_TRUE(u.frame(steady(1)));
    std::size_t fed = 0;
    while (u.frame(speech)) {
      ++fed;
      // Also stops the loop if the limit never takes effect.
      ASSERT_LT(u.pcm.size(), kMaxUtteranceBytes);
    }
    EXPECT_EQ(u.pcm.size(), kMaxUtteranceBytes);
    const std::size_t preRoll = std::min<std::size_t>(preFrames * kFrameBytes, kPreRollBytes);
    // The frame that gets false is stored too but not counted in fed, hence the 1. Pre-roll uses
    // up part of the limit, leaving room for less speech.
    EXPECT_EQ(fed + 1, (kMaxUtteranceBytes - preRoll) / kFrameBytes);
  }
}

}  // namespace
}  // namespace tamiro
