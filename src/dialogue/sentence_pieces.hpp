// Cuts an answer that arrives bit by bit into the lines told to the player, so that the first
// sentences can be told while the model still writes the rest. A piece is ready once the text so
// far ends a sentence ("." "!" "?" or "…" followed by white space, or a line break) and the piece
// holds at least 40 characters; the rest is ready when the reply ends. Pieces are trimmed and
// never empty. The cut of an answer to its first 1800 characters applies to the pieces together,
// counted from the first character that is not white space, so that they tell exactly what a
// whole answer cut the same way would.
//
// Pure: one answer at a time, any thread. It holds at most the not yet told text within the cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamiro {

// Characters a piece holds at least, unless it is the last.
inline constexpr std::size_t kMinPieceChars = 40;

class SentencePieces {
 public:
  explicit SentencePieces(std::size_t maxChars) : maxChars_(maxChars) {}

  // Takes the next text; returns the pieces it completes, in order.
  std::vector<std::string> add(std::string_view text);
  // The reply has ended: what is left, if anything.
  std::optional<std::string> finish();

 private:
  // Takes the first `end` bytes of the pending text as a piece, within the cut.
  std::optional<std::string> take(std::size_t end);
  // Where a sentence ends at byte `at` of the pending text: the end of the piece it closes; 0
  // when none does; npos when the character there has not fully arrived.
  std::size_t boundaryAt(std::size_t at) const;

  const std::size_t maxChars_;
  std::string pending_;      // text not yet told
  std::size_t pendingChars_ = 0;
  std::size_t scanned_ = 0;  // bytes of `pending_` looked at for sentence ends
  std::size_t passed_ = 0;   // characters of the answer already told (or passed over as white space)
  bool started_ = false;     // the first character that is not white space has come
  bool capped_ = false;      // the pending text reaches the cut: later text is dropped
};

}  // namespace tamiro
