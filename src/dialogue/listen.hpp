// The listen command: six seconds from the microphone, shown to the player and queued as a
// question. Runs on the session's worker; the recording and the recognition are awaited on the
// loop.
#pragma once

#include "util/coro.hpp"

namespace tamiro {

class Companion;

Task<void> listen(Companion& companion);

}  // namespace tamiro
