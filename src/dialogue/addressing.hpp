// Which chat lines are questions for the companion: a line is addressed when it starts with
// one of the companion's names ("тамиро", "tamiro") or "!t", in any letter case, followed by
// the end of the line or a separator. Also the two listen words that make the worker record
// instead of answering.
//
// Pure text rules: no state, no locking, no blocking; call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamiro {

// Chat words that start the listen command; the whole question, byte for byte.
inline constexpr std::string_view kListenWordMicrophone = "микрофон";
inline constexpr std::string_view kListenWordListen = "слушай";

// The question in a plain chat line, or none when the line is not a question. Blank lines and
// lines that begin with "/" or "[" never are. An addressed line gives the text after the
// address; any other line is the whole trimmed line, but only when `requireAddress` is false.
std::optional<std::string> chatQuestion(std::string_view text, bool requireAddress);

// The text after the address of an addressed line, trimmed, or none when the line is not
// addressed or nothing follows the address. The text keeps the player's letter case.
std::optional<std::string> addressed(std::string_view text);

// True for the exact listen words.
bool isListenWord(std::string_view question);

}  // namespace tamiro
