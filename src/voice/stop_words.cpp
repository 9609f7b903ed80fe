#include "voice/stop_words.hpp"

#include <algorithm>
#include <string>

#include "util/unicode.hpp"

namespace tamiro {
namespace {

bool isWordCharacter(char32_t c) noexcept { return unicode::isLetter(c) || unicode::isDecimalDigit(c); }

// `s` without what is neither a letter nor a digit at either end: spaces, full stops, dashes,
// quotes, an ellipsis, and bytes that are no UTF-8 at all.
std::string_view trimToWords(std::string_view s) noexcept {
  while (!s.empty()) {
    const unicode::Decoded d = unicode::decode(s);
    if (isWordCharacter(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const unicode::Decoded d = unicode::decodeLast(s);
    if (isWordCharacter(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

bool isStopWord(std::string_view utterance) {
  const std::string lowered = unicode::toLower(trimToWords(utterance));
  return std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end();
}

}  // namespace tamiro
