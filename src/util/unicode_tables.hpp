// The character data behind util/unicode.hpp, generated into unicode_tables.cpp by
// scripts/gen-unicode-tables.py. Only unicode.cpp reads these; everyone else asks unicode.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamiro::unicode::tables {

// Inclusive range of code points.
struct Range {
  char32_t lo;
  char32_t hi;
};

// Code points lo, lo + stride, ... up to hi lower-case to themselves plus delta.
struct LowerRun {
  char32_t lo;
  char32_t hi;
  std::uint8_t stride;
  std::int32_t delta;
};

extern const char kUnicodeVersion[];
extern const Range kLetters[];
extern const std::size_t kLettersSize;
extern const Range kDecimalDigits[];
extern const std::size_t kDecimalDigitsSize;
extern const LowerRun kLower[];
extern const std::size_t kLowerSize;

}  // namespace tamiro::unicode::tables
