#include "update/go_quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/unicode.hpp"

namespace tamiro {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct Range {
  char32_t lo;
  char32_t hi;
};

// Characters at or above U+0080 that are not printable: controls, spaces other than U+0020,
// line and paragraph separators, format characters, private use and non-characters
// (U+xFFFE and U+xFFFF of every plane are tested apart). Unassigned code points are not
// listed and so are shown as they are.
constexpr Range kUnprintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return std::none_of(std::begin(kUnprintable), std::end(kUnprintable),
                      [r](const Range& g) { return r >= g.lo && r <= g.hi; });
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string goQuote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [r, width] = unicode::decode(text);
    if (r == unicode::kReplacement && width == 1) {  // a byte that is not UTF-8
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(text.substr(0, width));
    } else {
      appendEscaped(out, r);
    }
    text.remove_prefix(width);
  }
  out += '"';
  return out;
}

}  // namespace tamiro
