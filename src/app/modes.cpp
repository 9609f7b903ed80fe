#include "app/modes.hpp"

#include "app/app.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"

namespace tamiro {

Status runStageUpdate(App& app) {
  return stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client);
}
Status runCheck(App& app) { return checkAPIs(app); }
void startBackgroundTasks(App&) {}

}  // namespace tamiro
