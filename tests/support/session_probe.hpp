// What tests and benchmarks reach inside a game session: the player's name set by hand, an
// event handed to the session as its reader hands it, and the commands waiting for a response.
// On the session's loop (or with its loop not running).
#pragma once

#include <string>

#include "link/session.hpp"

namespace tamiro {

struct SessionProbe {
  static void setPlayerName(Session& s, std::string name) { s.name_ = std::move(name); }
  static void hear(Session& s, const Packet& packet) { s.handleEvent(packet); }
  static std::size_t waitingCommands(const Session& s) { return s.pending_.size(); }
};

}  // namespace tamiro
