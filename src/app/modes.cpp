#include "app/modes.hpp"

#include "app/app.hpp"
#include "app/endpoint.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"
#include "util/task_group.hpp"
#include "voice/audio_loop.hpp"

namespace tamiro {

Status runStageUpdate(App& app) {
  return runToEnd(app.loop, stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client));
}

Status runCheck(App& app) { return runToEnd(app.loop, checkAPIs(app.cfg, app.client, app.dir)); }

Task<void> runAudio(App& app) {
  // The audio loop hears questions for whichever session is active at the moment.
  auto current = [&app]() -> std::optional<VoiceListener> {
    std::shared_ptr<Companion> companion = app.active;
    if (!companion) return std::nullopt;
    return VoiceListener{
        .ended = [companion] { return companion->ended(); },
        .untilEnded = [companion] { return companion->untilEnded(); },
        .enqueue = [companion](std::string q) { companion->enqueue(std::move(q)); },
        .interrupt = [companion] { return companion->interrupt(); },
        .answering = [companion] { return companion->answering(); },
    };
  };
  return startAudio(
      AudioContext{app.cfg, app.client, app.voice, std::move(current), app.limits.captureErrorPause});
}

void startBackgroundTasks(App& app, Endpoint& endpoint) {
  endpoint.startTask(runAudio(app));
  startConnectKey(app.cfg);
}

}  // namespace tamiro
