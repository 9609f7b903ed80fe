#include "voice/audio_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>

#include "config/config.hpp"
#include "services/speech.hpp"
#include "util/coro.hpp"
#include "util/log.hpp"
#include "util/status_events.hpp"
#include "util/voice_gate.hpp"
#include "voice/capture.hpp"
#include "voice/stop_words.hpp"
#include "voice/vad.hpp"
#include "voice/wake_word.hpp"
#include "voice/wav.hpp"

namespace tamiro {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;

// Queued when the player only called the companion by name.
constexpr const char* kGreetingQuestion = "Привет";

// The microphone's state on the status page: off, waiting (for a game, or for the companion to
// finish), listening, capturing (speech heard), transcribing.
void noteMic(const AudioContext& ctx, std::string_view state) {
  noteState(ctx.events, "mic", {{"mode", micModeName(ctx.cfg.micMode)}, {"state", state}});
}

// Sleeps for `d`; false when the loop was cancelled meanwhile.
Task<bool> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kAsTuple);
  const bool stopped = co_await cancelled();
  co_return !stopped;
}

// Whether the microphone is not the loop's: the voice gate is held, and (with barge-in) not by
// an answer, which the player may interrupt by speaking.
bool gateKeepsLoopOff(const AudioContext& ctx, const VoiceListener& session) {
  return ctx.gate.busy() && !(ctx.cfg.bargeIn && session.answering());
}

// Returns once the gate keeps the loop off the microphone (true), or when the wait is cancelled
// (false). Without barge-in every change of the gate ends it, as any hold then does; the loop
// only began to listen while the gate let it.
Task<bool> untilGateKeepsLoopOff(const AudioContext& ctx, const VoiceListener& session) {
  for (;;) {
    const bool woken = co_await ctx.gate.changed();
    if (!woken || !ctx.cfg.bargeIn || gateKeepsLoopOff(ctx, session)) co_return woken;
  }
}

// One capture window on `session`: the finished utterance, or none when nothing is worth
// transcribing (the gate taken at a frame, session or process ended, fewer than two voiced frames).
// A capture error is logged and paused on here.
Task<std::optional<std::string>> listenOnce(const AudioContext& ctx, const VoiceListener& session) {
  Utterance u;
  u.threshold = ctx.cfg.vadThreshold;
  bool aborted = false;
  const FrameConsumer consume = [&](std::string_view f) {
    if (gateKeepsLoopOff(ctx, session)) {
      aborted = true;
      return false;
    }
    const bool wasVoiced = u.voiced > 0;
    const bool more = u.frame(f);
    if (!wasVoiced && u.voiced > 0) noteMic(ctx, "capturing");
    return more;
  };
  // The window ends with the utterance, after 25 seconds, with the session (or the process), or
  // when the gate is taken: at once when the loop hears of it, or at the next frame, whichever is first.
  // A wake-up meanwhile for anything else ends it too, and the loop looks again.
  ctx.gate.forget();
  auto capture = capturePCM(kCaptureWindow, consume);
  auto sessionEnd = session.untilEnded();
  auto changed = untilGateKeepsLoopOff(ctx, session);
  auto outcome = co_await (std::move(capture) || std::move(sessionEnd) || std::move(changed));
  if (outcome.index() == 2) aborted = true;
  if (outcome.index() == 0) {
    if (const Status& st = std::get<0>(outcome); !st) {
      log::line("microphone: " + st.error().text);
      (void)co_await pause(ctx.errorPause);
      co_return std::nullopt;
    }
  }
  const bool stopped = co_await cancelled();
  if (aborted || stopped || session.ended() || u.voiced < kMinVoicedFrames) co_return std::nullopt;
  co_return std::move(u.pcm);
}

}  // namespace

Task<void> startAudio(AudioContext ctx) {
  if (ctx.cfg.micMode == MicMode::off) {
    noteMic(ctx, "off");
    co_return;
  }
  log::line("Microphone mode: " + std::string(micModeName(ctx.cfg.micMode)) +
            "; PTT key: " + std::to_string(ctx.cfg.pttKey));
  const bool wakeWord = ctx.cfg.micMode == MicMode::wakeWord;
  // Cancelled, the loop finishes the step it is in (a recognition call is not cut short) and
  // then ends at its next look; nothing it starts meanwhile throws.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (co_await cancelled()) co_return;
    const std::optional<VoiceListener> session = ctx.current();
    if (!wakeWord || !session || session->ended() || gateKeepsLoopOff(ctx, *session)) {
      noteMic(ctx, "waiting");
      (void)co_await ctx.gate.changed();
      continue;
    }

    noteMic(ctx, "listening");
    const std::optional<std::string> pcm = co_await listenOnce(ctx, *session);
    if (!pcm) continue;
    noteMic(ctx, "transcribing");

    const std::string wav = wrapWAV(*pcm);
    const Result<std::string> text = co_await transcribe(ctx.cfg, ctx.client, wav);
    if (!text) {
      log::line("STT: " + text.error().text);
      continue;
    }
    if (session->ended() || text->empty()) continue;

    const std::optional<std::string> question = wakeQuestion(*text, ctx.cfg.customName);
    report(ctx.events, "heard", {{"text", *text}, {"addressed", question.has_value()}, {"road", "wake word"}});
    if (!question) continue;
    // Only the companion's name stops it: its own voice from the speakers never names it.
    if (ctx.cfg.bargeIn) (void)session->interrupt();
    if (isStopWord(*question)) continue;
    session->enqueue(question->empty() ? std::string(kGreetingQuestion) : *question);
    (void)co_await pause(kQueuedQuestionPause);
  }
}

}  // namespace tamiro
