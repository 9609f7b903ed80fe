// What the player is told of one answer: its chat lines and its speech.
//
// Piecewise (streamed answers), the model's text is told sentence by sentence as it arrives and
// each piece is spoken as soon as it is told; the world is checked once, before the first piece,
// by a request that starts when the first text arrives. Otherwise only the final text is told,
// whole, after the world check, and then spoken whole.
//
// Lives on the loop inside one answer, which ends it with `spoken` or, on any failure, `stop`.
// Its world check runs in a task group of its own, which it cancels when it goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialogue/sentence_pieces.hpp"
#include "dialogue/spoken_pieces.hpp"
#include "util/coro.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"

namespace tamiro {

class Companion;

// Characters of a reply told at the most; the rest is cut.
inline constexpr std::size_t kMaxReplyChars = 1800;

class Teller {
 public:
  Teller(Companion& companion, const std::string& worldID, bool piecewise);
  ~Teller();
  Teller(const Teller&) = delete;
  Teller& operator=(const Teller&) = delete;

  // Text of the model's reply, as it arrives.
  Task<Status> heard(std::string_view text);
  // The model's reply has ended: what of it is still untold.
  Task<Status> replyEnded();

  // The world is still the one the answer began in; "мир изменился, ответ отменён" otherwise.
  Task<Status> confirmWorld();
  // The answer's final text, once it is confirmed and saved.
  Task<void> tellFinal(std::string text);
  // Every piece told has been spoken; the first failure of the speech, if any.
  Task<Status> spoken();
  // Stops at once whatever is still under way: the world check and the speech.
  Task<void> stop();
  // The pieces told so far, one after another: what the player has read of a piecewise answer.
  const std::string& told() const { return told_; }

 private:
  void startWorldCheck();
  Task<Status> tellPiece(std::string piece);

  Companion& companion_;
  const std::string& worldID_;
  const bool piecewise_;
  SentencePieces pieces_{kMaxReplyChars};
  std::shared_ptr<Slot<Result<std::string>>> check_;  // the world check under way
  bool confirmed_ = false;
  std::optional<SpokenPieces> speech_;  // piecewise, with voice on
  std::string final_;                   // whole: the text to speak
  std::string told_;                    // piecewise: the pieces told, space between them
  TaskGroup tasks_;                     // the world check
};

}  // namespace tamiro
