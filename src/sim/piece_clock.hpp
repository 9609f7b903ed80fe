// When each piece of an answer came, for `tamiro-sim --pieces`. Counted from the question when
// the player asked it here (a chat line; joining, for the greeting), and from the answer's
// first piece when the question was spoken: the game never sees a spoken question, so its
// answer is known only once it starts.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tamiro::sim {

class PieceClock {
 public:
  using Clock = std::chrono::steady_clock;

  // An answer is over once no piece has come for `settle`.
  explicit PieceClock(Clock::duration settle) : settle_(settle) {}

  // A question asked here, at `at`: a chat line, or joining (the greeting answers it).
  void asked(Clock::time_point at) { asked_ = at; }

  // The stamp for a piece told at `at`: "[+1.25 s] " from the question asked here, or
  // "[answer +0.40 s] " from the first piece of an answer to a question asked elsewhere.
  std::string stamp(Clock::time_point at) {
    const bool answered = lastPiece_ != kNone && lastPiece_ >= asked_;
    const bool newAnswer = lastPiece_ == kNone || (answered && at - lastPiece_ > settle_);
    if (newAnswer && answered) asked_ = kNone;  // that question has had its answer
    if (newAnswer && asked_ == kNone) answerStart_ = at;
    lastPiece_ = at;
    return asked_ != kNone ? text("[+", at - asked_) : text("[answer +", at - answerStart_);
  }

 private:
  static std::string text(const char* opening, Clock::duration d) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%.2f s] ", opening, std::chrono::duration<double>(d).count());
    return buf;
  }

  static constexpr Clock::time_point kNone = Clock::time_point::min();

  Clock::duration settle_;
  Clock::time_point asked_ = kNone, lastPiece_ = kNone, answerStart_ = kNone;
};

}  // namespace tamiro::sim
