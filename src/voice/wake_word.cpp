#include "voice/wake_word.hpp"

#include <algorithm>
#include <array>

#include "util/unicode.hpp"

namespace tamiro {
namespace {

// Removed from the start of the question: "тамиро, ..." and "тамиро — ..." ask the same.
bool isLeadingNoise(char32_t c) noexcept {
  switch (c) {
    case ' ': case ',': case '.': case '!': case '?': case ':': case ';': case '\n': case '\t':
    case U'\u2014':  // em dash
    case '-':
      return true;
    default:
      return false;
  }
}

bool isWordChar(char32_t c) noexcept {
  return unicode::isLetter(c) || unicode::isDecimalDigit(c);
}

// The lowered character at the front of `s`.
unicode::Decoded lowered(std::string_view s) noexcept {
  unicode::Decoded d = unicode::decode(s);
  d.rune = unicode::toLowerSimple(d.rune);
  return d;
}

// Where the match of `name` starting at byte `at` of `text` ends, when the lowered characters
// there are the lowered characters of `name` and no word character follows; npos otherwise.
// Both sides are lowered one character at a time, so nothing is copied.
std::size_t matchEnd(std::string_view text, std::size_t at, std::string_view name) noexcept {
  if (name.empty()) return std::string_view::npos;
  while (!name.empty()) {
    if (at >= text.size()) return std::string_view::npos;
    const unicode::Decoded want = lowered(name);
    const unicode::Decoded got = lowered(text.substr(at));
    if (got.rune != want.rune) return std::string_view::npos;
    name.remove_prefix(want.size);
    at += got.size;
  }
  if (at < text.size() && isWordChar(lowered(text.substr(at)).rune)) {
    return std::string_view::npos;
  }
  return at;
}

// `rest` without its leading noise, with invalid bytes written as U+FFFD like every other
// character of the transcript.
std::string question(std::string_view rest) {
  while (!rest.empty()) {
    const unicode::Decoded d = unicode::decode(rest);
    if (!isLeadingNoise(d.rune)) break;
    rest.remove_prefix(d.size);
  }
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const unicode::Decoded d = unicode::decode(rest);
    if (d.rune == unicode::kReplacement && d.size == 1) {
      unicode::append(out, unicode::kReplacement);
    } else {
      out.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::optional<std::string> wakeQuestion(std::string_view text, std::string_view customName) {
  constexpr std::size_t kNames = kWakeNames.size() + 1;
  std::array<std::string_view, kNames> names{};
  std::copy(kWakeNames.begin(), kWakeNames.end(), names.begin());
  names.back() = customName;
  // Most positions fail on their first character: compare that before walking a whole name.
  std::array<char32_t, kNames> first{};
  for (std::size_t k = 0; k < kNames; ++k) first[k] = lowered(names[k]).rune;
  bool afterWordChar = false;
  for (std::size_t at = 0; at < text.size();) {
    const unicode::Decoded d = lowered(text.substr(at));
    if (!afterWordChar) {
      for (std::size_t k = 0; k < kNames; ++k) {
        if (d.rune != first[k]) continue;
        const std::size_t end = matchEnd(text, at, names[k]);
        if (end != std::string_view::npos) return question(text.substr(end));
      }
    }
    afterWordChar = isWordChar(d.rune);
    at += d.size;
  }
  return std::nullopt;
}

}  // namespace tamiro
