/*
 * Reads and rewrites UTF-8 text one character at a time, and tells the properties of a character
 * from sorted tables. The string functions step through their input by the size that `decode` or
 * `decodeLast` reports, which is at least 1 for text that is not empty, so their loops end on
 * broken input too. `toLower` sends each decoded character through `toLowerSimple` and back to
 * bytes through `append`. ASCII mostly takes a short way that needs neither decoder nor table.
 */
#include "util/unicode.hpp"

#include <algorithm>

#include "util/unicode_tables.hpp"

namespace tamiro::unicode {
namespace {

constexpr unsigned char kFirstNonASCII = 0x80;
// A byte of the form 10xxxxxx continues a sequence; any other byte may begin one.
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationBits = 0x80;

// Below this every character without a lower-case mapping of its own is ASCII or Latin-1
// punctuation, symbols, controls or a small letter: A-Z is the only run that changes.
constexpr char32_t kFirstNonASCIILowerRun = 0xC0;

// The ranges must be sorted and must not overlap; both ends belong to a range. With 10-20 and
// 30-40, 25 finds the second range as the first to start later, then fails against the end of the
// one before it, 20.
bool inRanges(const tables::Range* ranges, std::size_t size, char32_t c) noexcept {
  const tables::Range* end = ranges + size;
  // The first range that starts after c; the one before it is the only candidate.
  const tables::Range* it =
      std::upper_bound(ranges, end, c, [](char32_t v, const tables::Range& r) { return v < r.lo; });
  return it != ranges && c <= (it - 1)->hi;
}

}  // namespace

Decoded decodeLast(std::string_view s) noexcept {
  if (s.empty()) return {kReplacement, 0};
  const std::size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < kFirstNonASCII) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  // Step back over continuation bytes to the nearest possible lead, at most a whole sequence.
  const std::size_t limit = end >= kMaxEncodedBytes ? end - kMaxEncodedBytes : 0;
  std::size_t start = end - 1;
  while (start > limit &&
         (static_cast<unsigned char>(s[start]) & kContinuationMask) == kContinuationBits) {
    --start;
  }
  const Decoded d = decode(s.substr(start));
  // The sequence found must end exactly at the end of the text. For C3 A9 80 the walk stops at C3,
  // whose sequence takes 2 of the 3 bytes, so the stray 80 is reported alone.
  if (start + d.size != end) return {kReplacement, 1};
  return d;
}

std::size_t encode(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  // Replaced before the length is chosen, so U+FFFD takes the three-byte form and the four-byte
  // form sees only U+10000 to U+10FFFF. As an example of three bytes, U+20AC gives E2 82 AC.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > kMaxCodePoint) c = kReplacement;
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append(std::string& out, char32_t c) {
  char buf[kMaxEncodedBytes];
  out.append(buf, encode(c, buf));
}

bool isSpace(char32_t c) noexcept {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero width space, which does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isLetter(char32_t c) noexcept {
  // Setting bit 0x20 folds capitals onto small letters. The neighbours stay outside: '@' becomes
  // 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
  if (c < kFirstNonASCII) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return inRanges(tables::kLetters, tables::kLettersSize, c);
}

bool isDecimalDigit(char32_t c) noexcept {
  if (c < kFirstNonASCII) return c >= '0' && c <= '9';
  return inRanges(tables::kDecimalDigits, tables::kDecimalDigitsSize, c);
}

char32_t toLowerSimple(char32_t c) noexcept {
  if (c < kFirstNonASCIILowerRun) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const tables::LowerRun* begin = tables::kLower;
  const tables::LowerRun* end = begin + tables::kLowerSize;
  const tables::LowerRun* it = std::upper_bound(
      begin, end, c, [](char32_t v, const tables::LowerRun& r) { return v < r.lo; });
  if (it == begin) return c;
  const tables::LowerRun& run = *(it - 1);
  // Only each stride-th character of a run has a mapping. In a run from 0x100 with stride 2 and
  // delta 1, 0x102 becomes 0x103, while 0x103 lies at an odd distance and stays.
  if (c > run.hi || (c - run.lo) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

// Removes whole characters, so a U+00A0 goes with both its bytes. The result is a view into the
// caller's text and lives no longer than that.
std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    const Decoded d = decode(s);
    if (!isSpace(d.rune)) break;  // U+FFFD from an invalid byte is not space either
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const Decoded d = decodeLast(s);
    if (!isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only a first guess: an invalid byte grows from one byte to the three of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    if (b < kFirstNonASCII) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      s.remove_prefix(1);
      continue;
    }
    const Decoded d = decode(s);
    append(out, toLowerSimple(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

std::size_t countCodePoints(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < kFirstNonASCII ? 1 : decode(s.substr(i)).size;
  }
  return n;
}

// The cut never falls inside a valid sequence. For 'a', C3 A9, FF and n = 2, the index goes to 1
// and then 3, so the first three bytes are returned.
std::string_view firstCodePoints(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; n > 0 && i < s.size(); --n) {
    i += static_cast<unsigned char>(s[i]) < kFirstNonASCII ? 1 : decode(s.substr(i)).size;
  }
  return s.substr(0, i);
}

bool equalFoldAscii(std::string_view a, std::string_view b) noexcept {
  // Folding ASCII case never changes a length, so unequal sizes settle it. Bytes from 0x80 up must
  // match exactly: a capital and a small accented letter differ.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace tamiro::unicode
