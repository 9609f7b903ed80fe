// The answer loop: one question in, the companion's reply out (chat, history, speech).
// Runs on the session's worker; waits on the world add-on, the model service, speech synthesis
// and the player's audio, all on the loop.
#pragma once

#include <string>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

class Companion;

Task<Status> answer(Companion& companion, std::string question);

}  // namespace tamiro
