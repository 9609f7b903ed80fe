#include "voice/audio_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "services/http_client.hpp"
#include "services/speech.hpp"
#include "util/coro.hpp"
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

// The recognition's result, handed from the loop to the audio thread.
struct Recognized {
  std::mutex mu;  // guards `text`
  std::condition_variable_any cv;
  std::optional<Result<std::string>> text;
};

Task<void> recognizeOnLoop(std::shared_ptr<Recognized> out, const Config& cfg, const HttpClient& client,
                           std::string wav) {
  auto text = co_await transcribe(cfg, client, wav);
  {
    std::lock_guard lock(out->mu);
    out->text.emplace(std::move(text));
  }
  out->cv.notify_all();
}

// Recognition runs on the HTTP client's loop, where the client lives; this thread waits for
// its result, or until `stop` (none then: the loop may be gone, and nothing would come).
std::optional<Result<std::string>> recognize(const Config& cfg, const HttpClient& client, std::string wav,
                                             std::stop_token stop) {
  auto out = std::make_shared<Recognized>();
  spawn(client.executor(), recognizeOnLoop(out, cfg, client, std::move(wav)));
  std::unique_lock lock(out->mu);
  if (!out->cv.wait(lock, stop, [&out] { return out->text.has_value(); })) return std::nullopt;
  return std::move(out->text);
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

    const std::optional<Result<std::string>> recognized = recognize(cfg, client, wrapWAV(*pcm), stop);
    if (!recognized) return;
    const Result<std::string>& text = *recognized;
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
