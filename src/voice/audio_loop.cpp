#include "voice/audio_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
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

// One capture window on `session`: the finished utterance, or none when nothing is worth
// transcribing (busy seen at a frame, session or process ended, fewer than two voiced frames).
// A capture error is logged and paused on here.
std::optional<std::string> listenOnce(const Config& cfg, const std::atomic<bool>& busy,
                                      const VoiceListener& session, std::stop_token stop) {
  Utterance u;
  u.threshold = cfg.vadThreshold;
  bool aborted = false;
  Status st;
  {
    // The window ends with the session, with the process, or after 25 seconds.
    std::stop_source window;
    auto endWindow = [&window] { window.request_stop(); };
    const std::stop_callback onSessionEnd(session.ended, endWindow);
    const std::stop_callback onProcessEnd(stop, endWindow);
    st = capturePCM(window.get_token(), CaptureClock::now() + kCaptureWindow, [&](std::string_view f) {
      if (busy.load()) {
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
  if (aborted || stop.stop_requested() || session.ended.stop_requested() || u.voiced < kMinVoicedFrames) {
    return std::nullopt;
  }
  return std::move(u.pcm);
}

}  // namespace

void startAudio(const Config& cfg, const HttpClient& client, const std::atomic<bool>& busy,
                const std::function<std::optional<VoiceListener>()>& current, std::stop_token stop) {
  if (cfg.micMode == kModeOff) return;
  log::line("Microphone mode: " + cfg.micMode + "; PTT key: " + std::to_string(cfg.pttKey));
  while (pause(stop, kAudioPollInterval)) {
    const std::optional<VoiceListener> session = current();
    if (!session || busy.load() || cfg.micMode != kModeWakeWord) continue;

    const std::optional<std::string> pcm = listenOnce(cfg, busy, *session, stop);
    if (!pcm) continue;

    const Result<std::string> text = transcribe(cfg, client, wrapWAV(*pcm));
    if (!text) {
      log::line("STT: " + text.error().text);
      continue;
    }
    if (session->ended.stop_requested() || text->empty()) continue;

    const std::optional<std::string> question = wakeQuestion(*text, cfg.customName);
    if (!question) continue;
    session->enqueue(question->empty() ? std::string(kGreetingQuestion) : *question);
    if (!pause(stop, kQueuedQuestionPause)) return;
  }
}

void startConnectKey(const Config&) {}

}  // namespace tamiro
