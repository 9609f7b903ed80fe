// Release versions: three canonical non-negative decimal numbers joined by ".", ordered number
// by number. Pure; call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

// The version of this program, which a staged release must be newer than.
inline constexpr std::string_view kProgramVersion = "0.3.1";

inline constexpr const char* kInvalidVersion = "invalid version";

// The three numbers of `v`, or "invalid version" unless `v` is exactly three parts, each a
// number from 0 to 2^63-1 written without sign or leading zeros.
Result<std::array<std::int64_t, 3>> versionNumbers(std::string_view v);

// True when both are valid versions and `next` is the greater.
bool newer(std::string_view next, std::string_view current);

}  // namespace tamiro
