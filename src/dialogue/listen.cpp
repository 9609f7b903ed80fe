/*
 * Records speech, has it recognised and puts the text into the companion's queue, so the worker
 * answers it on a later turn, not inside this command. A failed recording or recognition is
 * reported, told to the player and ends the command.
 */
#include "dialogue/listen.hpp"

#include <chrono>
#include <string>

#include "dialogue/companion.hpp"
#include "services/speech.hpp"
#include "util/voice_gate.hpp"
#include "voice/capture.hpp"

namespace tamiro {
namespace {

// kListening names this length in its text, so the two change together.
constexpr std::chrono::seconds kListenDuration{6};
constexpr const char* kListening = "Тамиро: слушаю 6 секунд.";
constexpr const char* kMicrophonePrefix = "Микрофон: ";
constexpr const char* kHeardPrefix = "Ты: ";

}  // namespace

Task<void> listen(Companion& companion) {
  const DialogueContext& ctx = companion.context();
  Session& session = companion.session();
  // Taken before the first notice and kept across every wait and early return below.
  const VoiceGate::Hold busy = ctx.voice.hold();
  co_await session.tell(kListening);
  Recording rec = co_await recordAudio(kListenDuration);
  if (!rec.status) {
    report(ctx.events, "error", {{"text", kMicrophonePrefix + rec.status.error().text}});
    co_await session.tell(kMicrophonePrefix + rec.status.error().text);
    co_return;
  }
  Result<std::string> text = co_await transcribe(ctx.cfg, ctx.client, rec.wav);
  if (!text) {
    report(ctx.events, "error", {{"text", text.error().text}});
    co_await session.tell(text.error().text);
    co_return;
  }
  // Comes before the empty check, so silence still reaches the status page, while nothing is told
  // or queued.
  report(ctx.events, "heard", {{"text", *text}, {"addressed", true}, {"road", roadName(Road::listenCommand)}});
  if (text->empty()) co_return;
  co_await session.tell(kHeardPrefix + *text);
  companion.enqueue(std::move(*text), Road::listenCommand);
}

}  // namespace tamiro
