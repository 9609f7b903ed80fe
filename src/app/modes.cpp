#include "app/modes.hpp"

#include "app/app.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"
#include "voice/audio_loop.hpp"

namespace tamiro {

Status runStageUpdate(App& app) {
  return runToEnd(app.loop, stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client));
}

Status runCheck(App& app) { return runToEnd(app.loop, checkAPIs(app.cfg, app.client, app.dir)); }

void runAudio(App& app, std::stop_token stop) {
  // The audio loop hears questions for whichever session is active at the moment.
  const auto current = [&app]() -> std::optional<VoiceListener> {
    std::shared_ptr<Companion> companion;
    {
      std::lock_guard lock(app.mu);
      companion = app.active;
    }
    if (!companion) return std::nullopt;
    return VoiceListener{companion->endToken(),
                         [companion](std::string q) { companion->enqueueFromAnyThread(std::move(q)); }};
  };
  startAudio(app.cfg, app.client, app.busy, current, std::move(stop));
}

void startBackgroundTasks(App& app) {
  app.audio = std::jthread([&app](std::stop_token stop) { runAudio(app, std::move(stop)); });
  startConnectKey(app.cfg);
}

}  // namespace tamiro
