#include "dialogue/teller.hpp"

#include <utility>

#include "dialogue/companion.hpp"
#include "dialogue/world_context.hpp"
#include "services/speech.hpp"
#include "util/unicode.hpp"
#include "voice/playback.hpp"

namespace tamiro {
namespace {

constexpr std::string_view kReplyPrefix = "Тамиро: ";
constexpr const char* kWorldChanged = "мир изменился, ответ отменён";

// The companion is held: the request may outlive an answer that failed meanwhile.
Task<void> fetchInto(std::shared_ptr<Companion> companion, std::shared_ptr<Slot<Result<std::string>>> slot) {
  slot->put(co_await fetchContext(*companion));
}

}  // namespace

Teller::Teller(Companion& companion, const std::string& worldID, bool piecewise)
    : companion_(companion), worldID_(worldID), piecewise_(piecewise), tasks_(companion.session().executor()) {
  if (piecewise && companion.context().cfg.voiceEnabled)
    speech_.emplace(companion.context(), companion.session().executor());
}

Teller::~Teller() = default;

void Teller::startWorldCheck() {
  if (check_ || confirmed_) return;
  check_ = std::make_shared<Slot<Result<std::string>>>(companion_.session().executor());
  tasks_.start(fetchInto(companion_.shared_from_this(), check_));
}

Task<Status> Teller::heard(std::string_view text) {
  if (!unicode::trimSpace(text).empty()) companion_.trace().modelText();
  if (!piecewise_) co_return Status{};
  // The world check starts with the first text, while the reply goes on; so does the player,
  // whose start-up would otherwise come after the first bytes of the first piece's synthesis.
  if (!unicode::trimSpace(text).empty()) {
    startWorldCheck();
    if (speech_) speech_->prepare();
  }
  for (auto& piece : pieces_.add(text))
    if (Status st = co_await tellPiece(std::move(piece)); !st) co_return st;
  co_return Status{};
}

Task<Status> Teller::replyEnded() {
  if (!piecewise_) co_return Status{};
  if (auto last = pieces_.finish()) co_return co_await tellPiece(std::move(*last));
  co_return Status{};
}

Task<Status> Teller::confirmWorld() {
  if (confirmed_) co_return Status{};
  // Started early (the first text of a streamed reply) or asked for now.
  const auto check = std::exchange(check_, nullptr);
  Result<std::string> again = Error();
  if (check) again = co_await check->take();
  else again = co_await fetchContext(companion_);
  // An error of the request ends the answer; a reply that does not decode names another world.
  if (!again) co_return again.error();
  auto againID = worldIDOf(*again);
  if (!againID || *againID != worldID_) co_return Error(kWorldChanged);
  confirmed_ = true;
  co_return Status{};
}

Task<Status> Teller::tellPiece(std::string piece) {
  if (Status st = co_await confirmWorld(); !st) co_return st;
  co_await companion_.session().tell(std::string(kReplyPrefix) + piece);
  if (!told_.empty()) told_ += ' ';
  told_ += piece;
  companion_.trace().told(piece);
  // Stopped while the line went out: it is told, but no longer spoken.
  if (co_await cancelled()) co_return Error::cancelled();
  if (speech_) speech_->say(std::move(piece));
  co_return Status{};
}

Task<void> Teller::tellFinal(std::string text) {
  if (piecewise_) co_return;  // told as it came
  co_await companion_.session().tell(std::string(kReplyPrefix) + text);
  companion_.trace().told(text);
  final_ = std::move(text);
}

Task<Status> Teller::spoken() {
  if (speech_) co_return co_await speech_->finish();
  const DialogueContext& ctx = companion_.context();
  if (piecewise_ || !ctx.cfg.voiceEnabled) co_return Status{};
  // Each wait here starts only when the answer has not been stopped: neither the synthesis nor
  // the player's time limit hears of a stop that came before they began.
  if (co_await cancelled()) co_return Error::cancelled();
  companion_.trace().synthesisStarted();
  auto wav = co_await synthesize(ctx.cfg, ctx.client, final_);
  companion_.trace().synthesisEnded();
  if (!wav) co_return wav.error();
  if (co_await cancelled()) co_return Error::cancelled();
  companion_.trace().soundStarted();
  co_return co_await playAudio(*wav);
}

Task<void> Teller::stop() {
  co_await tasks_.stop();
  if (speech_) co_await speech_->stop();
}

}  // namespace tamiro
