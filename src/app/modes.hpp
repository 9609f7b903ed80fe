// What the entry runs besides the endpoint: the two one-shot modes and the service's
// background tasks (the audio loop and the push-to-talk hook).
#pragma once

#include "util/result.hpp"

namespace tamiro {

struct App;

Status runStageUpdate(App& app);
Status runCheck(App& app);
void startBackgroundTasks(App& app);

}  // namespace tamiro
