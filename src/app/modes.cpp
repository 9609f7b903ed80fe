#include "app/modes.hpp"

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
