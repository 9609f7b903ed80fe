/*
 * Incoming text gathers in a buffer that is scanned byte by byte for sentence ends. When one is
 * found and the text up to it is long enough, that part is cut off, trimmed and handed out, and
 * the scan restarts on the remainder. Short sentences stay buffered and join the next. The final
 * flush ignores the minimum length.
 */
#include "dialogue/sentence_pieces.hpp"

#include "util/unicode.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool endsSentence(std::string_view before) {
  if (before.empty()) return false;
  const char last = before.back();
  return last == '.' || last == '!' || last == '?' || before.ends_with(kEllipsis);
}

}  // namespace

std::size_t SentencePieces::boundaryAt(std::size_t at) const {
  const std::string_view rest = std::string_view(pending_).substr(at);
  if (rest.front() == '\n') return at + 1;
  const auto d = unicode::decode(rest);
  // The scan moves one byte at a time, so it also lands on continuation bytes; being below 0xC2,
  // they return 0. With only E2 80 of "…" here, 3 bytes are needed and the scan waits.
  if (d.size == 1 && d.rune == unicode::kReplacement && static_cast<unsigned char>(rest.front()) >= 0x80) {
    // A character cut across reads: look again when the rest of it has come.
    const auto b0 = static_cast<unsigned char>(rest.front());
    const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (b0 >= 0xC2 && rest.size() < need) return std::string_view::npos;
    return 0;
  }
  if (!unicode::isSpace(d.rune)) return 0;
  // For "Hi. " the space at byte 3 gives 4; "3.5" has no white space after its dot and is not cut.
  return endsSentence(std::string_view(pending_).substr(0, at)) ? at + d.size : 0;
}

std::optional<std::string> SentencePieces::take(std::size_t end) {
  std::string_view piece = std::string_view(pending_).substr(0, end);
  const std::size_t chars = unicode::countCodePoints(piece);
  std::optional<std::string> out;
  const std::string_view told = unicode::trimSpace(unicode::firstCodePoints(piece, maxChars_ - passed_));
  // Copied before the erase below, since `told` points into `pending_`.
  if (!told.empty()) out.emplace(told);
  // Counts the untrimmed piece, so white space uses up the limit too.
  passed_ += chars;
  pending_.erase(0, end);
  pendingChars_ = unicode::countCodePoints(pending_);
  scanned_ = 0;
  return out;
}

std::vector<std::string> SentencePieces::add(std::string_view text) {
  std::vector<std::string> pieces;
  if (!started_) {
    const std::string_view trimmed = unicode::trimSpace(text);
    if (trimmed.empty()) return pieces;
    // Only leading white space goes: a trailing space may be what closes a sentence.
    text = text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
    started_ = true;
  }
  if (capped_ || passed_ >= maxChars_) return pieces;
  // Nothing past the cut is ever told, so nothing past it is kept.
  const std::size_t room = maxChars_ - passed_ - pendingChars_;
  const std::string_view kept = unicode::firstCodePoints(text, room);
  capped_ = kept.size() < text.size();
  pending_.append(kept);
  // Recounted, not summed: a character split between two reads becomes one once joined.
  pendingChars_ = unicode::countCodePoints(pending_);

  while (scanned_ < pending_.size()) {
    const std::size_t end = boundaryAt(scanned_);
    if (end == std::string_view::npos) break;
    if (end == 0) {
      ++scanned_;
      continue;
    }
    const std::string_view candidate = unicode::trimSpace(std::string_view(pending_).substr(0, end));
    if (unicode::countCodePoints(candidate) < kMinPieceChars) {
      scanned_ = end;
      continue;
    }
    if (auto piece = take(end)) pieces.push_back(std::move(*piece));
  }
  return pieces;
}

std::optional<std::string> SentencePieces::finish() {
  if (pending_.empty()) return std::nullopt;
  return take(pending_.size());
}

}  // namespace tamiro
