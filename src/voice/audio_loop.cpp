#include "voice/audio_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "link/session.hpp"
#include "services/speech.hpp"
#include "util/log.hpp"
#include "voice/capture.hpp"
#include "voice/vad.hpp"
#include "voice/wake_word.hpp"
#include "voice/wav.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kModeOff = "off";
constexpr std::string_view kModeWakeWord = "wake_word";
// Queued when the player only called the companion by name.
constexpr const char* kGreetingQuestion = "Привет";

// Sleeps for `d`; false when `stop` ended the sleep early.
bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::shared_ptr<Session> activeSession(App& app) {
  std::lock_guard lock(app.mu);
  return app.active;
}

// One capture window on `session`: the finished utterance, or none when nothing is worth
// transcribing (busy seen at a frame, session or process ended, fewer than two voiced frames).
// A capture error is logged and paused on here.
std::optional<std::string> listenOnce(App& app, Session& session, std::stop_token stop) {
  Utterance u;
  u.threshold = app.cfg.vadThreshold;
  bool aborted = false;
  Status st;
  {
    // The window ends with the session, with the process, or after 25 seconds.
    std::stop_source window;
    auto endWindow = [&window] { window.request_stop(); };
    const std::stop_callback onSessionEnd(session.stopToken(), endWindow);
    const std::stop_callback onProcessEnd(stop, endWindow);
    st = capturePCM(window.get_token(), CaptureClock::now() + kCaptureWindow, [&](std::string_view f) {
      if (app.busy.load()) {
        aborted = true;
        return false;
      }
      return u.frame(f);
    });
  }

  if (!st) {
    log::line("microphone: " + st.error().text);
    (void)pause(stop, kCaptureErrorPause);
    return std::nullopt;
  }
  if (aborted || stop.stop_requested() || session.stopToken().stop_requested() || u.voiced < kMinVoicedFrames) {
    return std::nullopt;
  }
  return std::move(u.pcm);
}

}  // namespace

void startAudio(App& app, std::stop_token stop) {
  if (app.cfg.micMode == kModeOff) return;
  log::line("Microphone mode: " + app.cfg.micMode + "; PTT key: " + std::to_string(app.cfg.pttKey));
  while (pause(stop, kAudioPollInterval)) {
    const std::shared_ptr<Session> session = activeSession(app);
    if (!session || app.busy.load() || app.cfg.micMode != kModeWakeWord) continue;

    const std::optional<std::string> pcm = listenOnce(app, *session, stop);
    if (!pcm) continue;

    const Result<std::string> text = transcribe(app, wrapWAV(*pcm));
    if (!text) {
      log::line("STT: " + text.error().text);
      continue;
    }
    if (session->stopToken().stop_requested() || text->empty()) continue;

    const std::optional<std::string> question = wakeQuestion(*text, app.cfg.customName);
    if (!question) continue;
    session->enqueue(question->empty() ? std::string(kGreetingQuestion) : *question);
    if (!pause(stop, kQueuedQuestionPause)) return;
  }
}

void startConnectKey(App&) {}

}  // namespace tamiro
