// tamiro-sim --pieces: each piece is stamped from its question, whether the player typed it,
// joined (the greeting) or spoke it where the game cannot see.
#include "sim/piece_clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamiro::sim {
namespace {

using namespace std::chrono_literals;
using Clock = PieceClock::Clock;

TEST(PieceClock, StampsFromTheQuestionOrFromASpokenQuestionsFirstPiece) {
  struct Step {
    Clock::duration at;
    bool asked;         // a question asked here at `at`, else a piece told then
    const char* stamp;  // for a piece
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the greeting counts from joining, long after the program started",
       {{100s, true, ""}, {100s + 1500ms, false, "[+1.50 s] "}}},
      {"pieces of a typed question count from it",
       {{10s, true, ""}, {11s, false, "[+1.00 s] "}, {12s, false, "[+2.00 s] "},
        {20s, true, ""}, {20s + 250ms, false, "[+0.25 s] "}}},
      {"a spoken question's answer counts from its first piece, not from the last typed line",
       {{10s, true, ""}, {11s, false, "[+1.00 s] "}, {30s, false, "[answer +0.00 s] "},
        {31s, false, "[answer +1.00 s] "}}},
      {"a typed question waiting longer than an answer's pause is still its question",
       {{10s, true, ""}, {11s, false, "[+1.00 s] "}, {20s, true, ""}, {25s, false, "[+5.00 s] "}}},
  };
  for (const Case& c : cases) {
    PieceClock clock(2s);
    const Clock::time_point start{};
    for (const Step& s : c.steps) {
      if (s.asked) {
        clock.asked(start + s.at);
      } else {
        EXPECT_EQ(clock.stamp(start + s.at), s.stamp) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace tamiro::sim
