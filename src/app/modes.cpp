#include "app/modes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app.hpp"
#include "app/endpoint.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"
#include "util/task_group.hpp"
#include "voice/audio_loop.hpp"

namespace tamiro {

using namespace boost::asio::experimental::awaitable_operators;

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
        .enqueue = [companion](std::string q) { companion->enqueue(std::move(q), Road::wakeWord); },
    };
  };
  return startAudio(AudioContext{app.cfg, app.client, app.busy, app.voiceChanged, std::move(current),
                                  app.limits.captureErrorPause, app.events.get()});
}

namespace {

// Returns once the microphone mode is no longer `mode` (or the wait is cancelled).
Task<void> untilMicModeLeaves(App& app, MicMode mode) {
  while (app.cfg.micMode == mode) {
    const bool woken = co_await app.settingsChanged.wait();
    if (!woken) break;
  }
  co_return;
}

// The audio loop for a service whose settings the status page may change: the loop reads the
// microphone mode once, so it starts again in the new mode when that changes.
Task<void> runAudioFollowingSettings(App& app) {
  for (;;) {
    const MicMode mode = app.cfg.micMode;
    auto ended = co_await (runAudio(app) || untilMicModeLeaves(app, mode));
    // Mode "off" returns at once; the loop then only waits for another mode.
    if (ended.index() == 0) co_await untilMicModeLeaves(app, mode);
    if (co_await cancelled()) co_return;
  }
}

}  // namespace

void startBackgroundTasks(App& app, Endpoint& endpoint) {
  endpoint.startTask(app.events ? runAudioFollowingSettings(app) : runAudio(app));
  startConnectKey(app.cfg);
}

}  // namespace tamiro
