// The game's chat events: what a "PlayerMessage" event says, read the way the game writes it in
// its different versions. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/envelope.hpp"

namespace tamiro {

// One line of the game's chat, as the game reports it.
struct ChatLine {
  std::string text;    // the message; a "tell" carries it as rich-text JSON
  std::string sender;  // empty for lines the game itself writes
  std::string type;    // "chat", "tell", …

  // A plain chat line written by `player`; none is before the player's name is known.
  bool saidBy(std::string_view player) const { return !player.empty() && sender == player && type == "chat"; }
};

// The chat line of a "PlayerMessage" event (named in the body or, failing that, the header);
// none for any other event. What of the body decodes is used.
std::optional<ChatLine> chatLineOf(const Packet& packet);

}  // namespace tamiro
