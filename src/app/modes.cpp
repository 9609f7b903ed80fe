#include "app/modes.hpp"

#include "app/app.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"
#include "voice/audio_loop.hpp"

namespace tamiro {

Status runStageUpdate(App& app) {
  return stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client);
}
Status runCheck(App& app) { return checkAPIs(app); }
void startBackgroundTasks(App& app) {
  app.tasks.spawn([&app](std::stop_token stop) { startAudio(app, stop); });
  app.tasks.spawn([&app](std::stop_token) { startConnectKey(app); });
}

}  // namespace tamiro
