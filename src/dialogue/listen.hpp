// The listen command: six seconds from the microphone, shown to the player and queued as a
// question. Runs on the session's worker; the recording is awaited on the loop, the recognition
// call runs on the blocking pool.
#pragma once

#include "util/coro.hpp"

namespace tamiro {

class Companion;

Task<void> listen(Companion& companion);

}  // namespace tamiro
