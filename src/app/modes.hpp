// What the entry runs besides the endpoint: the two one-shot modes, which run the App's loop on
// the calling thread until they end, and the service's background tasks (the audio loop, on a
// thread of its own, and the push-to-talk hook).
#pragma once

#include <stop_token>

#include "util/result.hpp"

namespace tamiro {

struct App;

Status runStageUpdate(App& app);
Status runCheck(App& app);
void startBackgroundTasks(App& app);
// The audio loop for the App's sessions, on the calling thread until `stop` (what
// startBackgroundTasks runs on a thread of its own).
void runAudio(App& app, std::stop_token stop);

}  // namespace tamiro
