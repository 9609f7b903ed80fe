#include "dialogue/addressing.hpp"

#include <algorithm>
#include <array>

#include "util/unicode.hpp"

namespace tamiro {
namespace {

// Tried in this order, against the lower-cased line.
constexpr std::array<std::string_view, 3> kAddressPrefixes = {"тамиро", "tamiro", "!t"};
// What may follow a prefix for it to count (besides the end of the line).
constexpr std::string_view kSeparators = ",: !?.\t\n";
// Stripped from the front of the text after an accepted prefix.
constexpr std::string_view kCutSet = ",: ";
// Separators are all ASCII.
constexpr char32_t kASCIIEnd = 0x80;

// Where in `line` the lower-cased line's first `prefix.size()` bytes end, when the lower-cased
// line begins with `prefix`; npos otherwise. Lower-casing one character at a time, with no copy
// of the line, and keeping the offset in the original bytes, lets the cut fall right after the
// prefix even where a capital's lower-case form has another UTF-8 length (U+0130 lowers to "i").
std::size_t prefixEnd(std::string_view line, std::string_view prefix) noexcept {
  std::size_t at = 0;
  char lowered[unicode::kMaxEncodedBytes];
  while (!prefix.empty()) {
    if (at >= line.size()) return std::string_view::npos;
    const unicode::Decoded d = unicode::decode(line.substr(at));
    const std::size_t n = unicode::encode(unicode::toLowerSimple(d.rune), lowered);
    // A prefix ends on a character boundary, so a lowered character that crosses its end
    // cannot match either.
    if (n > prefix.size() || prefix.substr(0, n) != std::string_view(lowered, n)) {
      return std::string_view::npos;
    }
    prefix.remove_prefix(n);
    at += d.size;
  }
  return at;
}

}  // namespace

std::optional<std::string> chatQuestion(std::string_view text, bool requireAddress) {
  const std::string_view trimmed = unicode::trimSpace(text);
  if (trimmed.empty() || trimmed.front() == '/' || trimmed.front() == '[') return std::nullopt;
  if (auto rest = addressed(trimmed)) return rest;
  if (requireAddress) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> addressed(std::string_view text) {
  const std::string_view trimmed = unicode::trimSpace(text);
  for (std::string_view prefix : kAddressPrefixes) {
    const std::size_t end = prefixEnd(trimmed, prefix);
    if (end == std::string_view::npos) continue;
    if (end < trimmed.size()) {
      const char32_t next = unicode::toLowerSimple(unicode::decode(trimmed.substr(end)).rune);
      if (next >= kASCIIEnd || kSeparators.find(static_cast<char>(next)) == std::string_view::npos) {
        continue;
      }
    }
    // Accepted: no other prefix is tried, even when nothing follows.
    std::string_view rest = trimmed.substr(end);
    rest.remove_prefix(std::min(rest.find_first_not_of(kCutSet), rest.size()));
    rest = unicode::trimSpace(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

bool isListenWord(std::string_view question) {
  return question == kListenWordMicrophone || question == kListenWordListen;
}

}  // namespace tamiro
