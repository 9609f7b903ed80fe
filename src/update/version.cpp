/*
 * Parses dotted version texts into three integers and compares them through that same strict
 * parser, so a malformed text on either side makes the comparison false.
 */
#include "update/version.hpp"

#include <charconv>

namespace tamiro {
namespace {

constexpr std::size_t kVersionParts = 3;

// One part as its canonical decimal text only: "0", or digits without a leading zero.
bool readPart(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  if (text.size() > 1 && text.front() == '0') return false;
  // A number beyond 2^63-1, such as 9223372036854775808, makes from_chars set an error code
  // instead of wrapping.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<std::array<std::int64_t, 3>> versionNumbers(std::string_view v) {
  std::array<std::int64_t, kVersionParts> numbers{};
  std::size_t index = 0;
  for (;;) {
    const std::size_t dot = v.find('.');
    if (index == kVersionParts || !readPart(v.substr(0, dot), numbers[index]))
      return Error(kInvalidVersion);
    ++index;
    if (dot == std::string_view::npos) break;
    // After "1.2." the rest is empty, which readPart refuses on the next round.
    v.remove_prefix(dot + 1);
  }
  if (index != kVersionParts) return Error(kInvalidVersion);
  return numbers;
}

bool newer(std::string_view next, std::string_view current) {
  const auto a = versionNumbers(next);
  const auto b = versionNumbers(current);
  if (!a || !b) return false;
  return *a > *b;  // lexicographic: the first part that differs decides
}

}  // namespace tamiro
