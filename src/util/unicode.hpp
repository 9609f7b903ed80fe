// UTF-8 text by code points: decoding and encoding, the few character properties the text rules
// need (white space, letters, decimal digits, the simple lower-case mapping), and the string
// helpers built on them. A byte that is not part of a valid UTF-8 sequence is one character,
// U+FFFD, wherever these functions count, compare or rewrite text.
//
// Everything here is pure and allocates only for the strings it returns: call it from any
// thread; nothing blocks. Character data comes from unicode_tables.cpp (see
// scripts/gen-unicode-tables.py for its Unicode version).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamiro::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Longest UTF-8 encoding of one code point.
inline constexpr std::size_t kMaxEncodedBytes = 4;

struct Decoded {
  char32_t rune;     // the code point, or kReplacement for an invalid byte
  std::size_t size;  // bytes consumed: 1 to 4; 0 only for empty input
};

// The character at the front of `s`. A byte that does not begin a complete shortest-form
// sequence of a code point up to U+10FFFF (surrogates excluded) decodes as U+FFFD of size 1,
// so stepping by `size` visits every byte of any input exactly once. Empty input gives
// {U+FFFD, 0}.
constexpr Decoded decode(std::string_view s) noexcept {
  constexpr Decoded kInvalid{kReplacement, 1};
  if (s.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return kInvalid;  // continuation, overlong lead or past U+10FFFF
  const std::size_t need = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() < need) return kInvalid;
  // The second byte's range also rules out overlong forms, surrogates and code points past
  // U+10FFFF for the leads that could produce them.
  unsigned char lo = 0x80, hi = 0xBF;
  switch (b0) {
    case 0xE0: lo = 0xA0; break;
    case 0xED: hi = 0x9F; break;
    case 0xF0: lo = 0x90; break;
    case 0xF4: hi = 0x8F; break;
    default: break;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  if (need == 2) return {char32_t(b0 & 0x1F) << 6 | char32_t(b1 & 0x3F), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if ((b2 & 0xC0) != 0x80) return kInvalid;
  if (need == 3) {
    return {char32_t(b0 & 0x0F) << 12 | char32_t(b1 & 0x3F) << 6 | char32_t(b2 & 0x3F), 3};
  }
  const auto b3 = static_cast<unsigned char>(s[3]);
  if ((b3 & 0xC0) != 0x80) return kInvalid;
  return {char32_t(b0 & 0x07) << 18 | char32_t(b1 & 0x3F) << 12 | char32_t(b2 & 0x3F) << 6 |
              char32_t(b3 & 0x3F),
          4};
}

// The character at the end of `s`, by the same rules read backwards: when the bytes before the
// last one do not end in one complete valid sequence, the last byte alone is U+FFFD of size 1.
Decoded decodeLast(std::string_view s) noexcept;

// Writes the UTF-8 form of `c` to `out` (room for kMaxEncodedBytes) and returns its length.
// Surrogates and values past U+10FFFF are written as U+FFFD.
std::size_t encode(char32_t c, char* out) noexcept;
void append(std::string& out, char32_t c);

// White_Space: tab, line feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// and the separators U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t c) noexcept;
// General category L (Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t c) noexcept;
// General category Nd.
bool isDecimalDigit(char32_t c) noexcept;
// The simple (one to one) lower-case mapping; characters without one map to themselves.
char32_t toLowerSimple(char32_t c) noexcept;

// `s` without white space at either end; invalid bytes are not white space.
std::string_view trimSpace(std::string_view s) noexcept;
// Every character replaced by its simple lower-case mapping; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);
// Whether `a` and `b` are equal with ASCII letters compared without case and every other byte
// as it is: names that peers spell in any case (JSON members, HTTP header values).
bool equalFoldAscii(std::string_view a, std::string_view b) noexcept;
// Number of characters, an invalid byte counting as one.
std::size_t countCodePoints(std::string_view s) noexcept;
// The bytes of the first `n` characters of `s` (all of `s` when it has no more than `n`).
std::string_view firstCodePoints(std::string_view s, std::size_t n) noexcept;

}  // namespace tamiro::unicode
