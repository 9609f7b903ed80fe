// How the world add-on's replies come back: as chat lines that start with the reply tag, written
// by the add-on into the chat stream, plain or (as a "tell") inside rich text. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/chat_events.hpp"

namespace tamiro {

inline constexpr std::string_view kReplyTag = "[tamiro-rpc]";

// The reply a chat line carries (the text after the tag), from anyone, or none when the line
// is no reply. Which request it belongs to is for the bridge to find.
std::optional<std::string> addonReply(const ChatLine& line);

}  // namespace tamiro
