#include "app/modes.hpp"

#include "app/app.hpp"
#include "app/endpoint.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"
#include "util/task_group.hpp"
#include "voice/audio_loop.hpp"
#include "voice/push_to_talk.hpp"

namespace tamiro {

Status runStageUpdate(App& app) {
  return runToEnd(app.loop, stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client));
}

Status runCheck(App& app) { return runToEnd(app.loop, checkAPIs(app.cfg, app.client, app.dir)); }

namespace {

// Voice hears questions for whichever session is active at the moment.
std::function<std::optional<VoiceListener>()> activeListener(App& app) {
  return [&app]() -> std::optional<VoiceListener> {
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
}

}  // namespace

Task<void> runAudio(App& app) {
  return startAudio(AudioContext{app.cfg, app.client, app.voice, activeListener(app), app.limits.captureErrorPause});
}

Task<void> runPushToTalk(App& app) {
  return pushToTalk(PushToTalkContext{app.cfg, app.client, app.voice, activeListener(app), openKeySource,
                                       app.limits.pushToTalkWindow});
}

void startBackgroundTasks(App& app, Endpoint& endpoint) {
  endpoint.startTask(runAudio(app));
  endpoint.startTask(runPushToTalk(app));
}

}  // namespace tamiro
