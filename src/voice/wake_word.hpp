// The wake word: finds the companion's name as a whole word in a transcript and gives the
// words after it as the spoken question. Names are "тамиро", "tamiro" and the configured
// custom name, matched without regard to letter case.
//
// Pure: call from any thread; nothing blocks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tamiro {

// Tried before the custom name, in this order.
inline constexpr std::array<std::string_view, 2> kWakeNames = {"тамиро", "tamiro"};

// The text after the leftmost wake name that stands as a whole word in `text` (letters and
// decimal digits make words), with leading spaces and punctuation removed; empty when nothing
// follows the name. None when no wake name is found. `customName` is tried after the fixed
// names when it is not empty. Bytes of `text` that are not valid UTF-8 come back as U+FFFD.
std::optional<std::string> wakeQuestion(std::string_view text, std::string_view customName);

}  // namespace tamiro
