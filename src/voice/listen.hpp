// The listen command: six seconds from the microphone, shown to the player and queued.
// Runs on the session's worker.
#pragma once

namespace tamiro {

class Session;

void record(Session& session);

}  // namespace tamiro
