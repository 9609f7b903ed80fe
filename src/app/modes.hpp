// What the entry runs besides the endpoint: the two one-shot modes, which run the App's loop on
// the calling thread until they end, and the service's background tasks (the audio loop, on
// the loop, and push-to-talk).
#pragma once

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

struct App;
class Endpoint;

Status runStageUpdate(App& app);
Status runCheck(App& app);
// Starts the background tasks on `endpoint`'s loop; its stop ends them.
void startBackgroundTasks(App& app, Endpoint& endpoint);
// The audio loop for the App's sessions (what startBackgroundTasks starts): on the loop, until
// it is cancelled.
Task<void> runAudio(App& app);
// Push-to-talk for the App's sessions (also started there): on the loop, until it is cancelled.
Task<void> runPushToTalk(App& app);

}  // namespace tamiro
