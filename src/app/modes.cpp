#include "app/modes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/endpoint.hpp"
#include "services/self_check.hpp"
#include "update/stage.hpp"
#include "util/task_group.hpp"
#include "voice/audio_loop.hpp"
#include "voice/push_to_talk.hpp"

namespace tamiro {
namespace {

// Each service's outcome on standard error as the check reaches it: the one line the design
// prints names no service, and a voice service left out of a text-only set-up fails with
// libcurl's words for an empty URL.
void sayCheckStep(const Config& cfg, std::string_view service, const Status& outcome) {
  std::string line = std::string(service) + (outcome ? ": ok\n" : ": failed\n");
  struct VoiceService {
    std::string_view service, key;
    const std::string& url;
  };
  for (const VoiceService& v : {VoiceService{"synthesis", "tts_url", cfg.ttsURL},
                                VoiceService{"recognition", "stt_url", cfg.sttURL}}) {
    if (!outcome && v.service == service && v.url.empty())
      line += "  " + std::string(v.key) + " is empty: a text-only set-up is tested with `tamiro-sim --script`\n";
  }
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

Status runStageUpdate(App& app) {
  return runToEnd(app.loop, stageUpdate(app.dir, app.cfg.updateURL, app.cfg.updatePublicKey, app.client));
}

Status runCheck(App& app) {
  const Config& cfg = app.cfg;
  return runToEnd(app.loop, checkAPIs(cfg, app.client, app.dir, [&cfg](std::string_view service, const Status& st) {
                    sayCheckStep(cfg, service, st);
                  }));
}

namespace {

// Voice hears questions for whichever session is active at the moment; `road` is how they came.
std::function<std::optional<VoiceListener>()> activeListener(App& app, Road road) {
  return [&app, road]() -> std::optional<VoiceListener> {
    std::shared_ptr<Companion> companion = app.active;
    if (!companion) return std::nullopt;
    return VoiceListener{
        .ended = [companion] { return companion->ended(); },
        .untilEnded = [companion] { return companion->untilEnded(); },
        .enqueue = [companion, road](std::string q) { companion->enqueue(std::move(q), road); },
        .interrupt = [companion] { return companion->interrupt(); },
        .answering = [companion] { return companion->answering(); },
    };
  };
}

// Returns once the microphone mode or the push-to-talk key is no longer what it was (or the wait
// is cancelled).
Task<void> untilVoiceSettingsLeave(App& app, MicMode mode, std::int64_t key) {
  while (app.cfg.micMode == mode && app.cfg.pttKey == key) {
    const bool woken = co_await app.settingsChanged.wait();
    if (!woken) break;
  }
  co_return;
}

// Both voice tasks; each returns at once unless the microphone mode is its own.
Task<void> runVoice(App& app) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (runAudio(app) && runPushToTalk(app));
}

// The voice tasks of a service whose settings the status page may change: each reads the
// microphone mode (and the key) once, so they start again when those change. One waiter for
// the settings' wake-up, which wakes one.
Task<void> runVoiceFollowingSettings(App& app) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const MicMode mode = app.cfg.micMode;
    const std::int64_t key = app.cfg.pttKey;
    auto ended = co_await (runVoice(app) || untilVoiceSettingsLeave(app, mode, key));
    if (ended.index() == 0) co_await untilVoiceSettingsLeave(app, mode, key);
    if (co_await cancelled()) co_return;
  }
}

}  // namespace

Task<void> runAudio(App& app) {
  return startAudio(AudioContext{app.cfg, app.client, app.voice, activeListener(app, Road::wakeWord),
                                 app.limits.captureErrorPause, app.events.get()});
}

Task<void> runPushToTalk(App& app) {
  return pushToTalk(PushToTalkContext{app.cfg, app.client, app.voice, activeListener(app, Road::pushToTalk),
                                      openKeySource, app.limits.pushToTalkWindow, app.events.get()});
}

void startBackgroundTasks(App& app, Endpoint& endpoint) {
  // Without the status page the settings never change after start-up.
  endpoint.startTask(app.events ? runVoiceFollowingSettings(app) : runVoice(app));
}

}  // namespace tamiro
