// The words that stop the companion's speech instead of asking it something: "стоп", "хватит",
// "замолчи", said alone after the companion's name or as a whole push-to-talk utterance. Such an
// utterance goes to no model.
//
// Pure: call from any thread; nothing blocks.
#pragma once

#include <array>
#include <string_view>

namespace tamiro {

// Lower case, as they are compared.
inline constexpr std::array<std::string_view, 3> kStopWords = {"стоп", "хватит", "замолчи"};

// True when `utterance`, without the space and punctuation around it and in lower case, is
// exactly one of the stop words. Recognition adds its own full stops and capitals ("Стоп."), and
// letter case says nothing of what the player meant.
bool isStopWord(std::string_view utterance);

}  // namespace tamiro
