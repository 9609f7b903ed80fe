#include "app/modes.hpp"

#include "app/app.hpp"
#include "update/stage.hpp"

namespace tamiro {

Status runStageUpdate(App& app) {
  return stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client);
}
Status runCheck(App&) { return Error("the API self-check is not built yet"); }
void startBackgroundTasks(App&) {}

}  // namespace tamiro
