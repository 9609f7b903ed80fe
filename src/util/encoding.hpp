// Byte encodings shared by the link, the history store and update checks: lower-case hex and
// base64 with the standard alphabet. Decoding skips line breaks (CR and LF) anywhere and is
// otherwise strict: no other white space, no other alphabet, and with padding the symbols must
// come in groups of four, and unused bits must be zero.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

std::string hexLower(std::string_view bytes);

std::string base64Encode(std::string_view bytes, bool padded = true);
// Standard alphabet with "=" padding.
Result<std::string> base64Decode(std::string_view text);
// Standard alphabet, no padding at all.
Result<std::string> base64DecodeUnpadded(std::string_view text);

}  // namespace tamiro
