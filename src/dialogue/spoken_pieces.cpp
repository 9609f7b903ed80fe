#include "dialogue/spoken_pieces.hpp"

#include <optional>
#include <vector>

#include "dialogue/companion.hpp"
#include "services/speech_stream.hpp"
#include "util/task_group.hpp"
#include "util/wakeup.hpp"
#include "voice/piece_player.hpp"
#include "voice/wav_stream.hpp"

namespace tamiro {

namespace asio = boost::asio;

// Shared by the answer and the coroutines of its speech, which may end after it.
struct SpokenPieces::State {
  State(const DialogueContext& c, asio::any_io_executor ex) : ctx(c), loop(ex), player(ex), played(ex), tasks(ex) {}

  const DialogueContext& ctx;
  asio::any_io_executor loop;
  // The syntheses, in the order told; each goes once it has played or the speech has stopped.
  std::vector<std::unique_ptr<SpeechStream>> syntheses;
  std::size_t next = 0;         // the first piece not yet handed to the player
  bool closed = false;          // no more pieces come
  bool playing = false;         // the playing coroutine runs
  std::optional<Error> failure;
  Wakeup changed;               // a piece was told, or the last one
  PiecePlayer player;
  Slot<Status> played;          // the playing coroutine's end
  TaskGroup tasks;              // the playing; last, so it goes first
};

namespace {

// One piece played as its synthesis arrives: the player has its samples as soon as the header
// and they are there. A body that breaks off is played as far as it came before its failure
// ends the speech.
Task<Status> playArriving(PiecePlayer& player, SpeechStream& synthesis) {
  ArrivingWAV wav;
  for (;;) {
    auto bytes = co_await synthesis.next();
    if (!bytes) {
      // Broken off, what came is heard before the failure ends the speech; stopped, nothing
      // more is.
      const bool stopped = co_await cancelled();
      if (wav.open() && !stopped) (void)co_await player.finish();
      co_return bytes.error();
    }
    if (bytes->empty()) break;
    const bool wasOpen = wav.open();
    wav.add(*bytes);
    if (!wav.open()) continue;
    if (!wasOpen) {
      if (Status st = co_await player.open(wav.format()); !st) co_return st;
    }
    if (Status st = co_await player.addSamples(wav.takeSamples()); !st) co_return st;
  }
  // No WAV header came: whatever came is played whole, as a file of its own.
  if (!wav.open()) co_return co_await player.add(wav.held());
  co_return Status{};
}

Task<Status> playInOrder(SpokenPieces::State& s) {
  for (;;) {
    if (s.next < s.syntheses.size()) {
      const std::size_t at = s.next++;
      if (Status st = co_await playArriving(s.player, *s.syntheses[at]); !st) co_return st;
      s.syntheses[at].reset();
      continue;
    }
    if (s.closed) co_return co_await s.player.finish();
    if (!co_await s.changed.wait()) co_return Error::cancelled();
  }
}

Task<void> play(std::shared_ptr<SpokenPieces::State> s) {
  Status st = co_await playInOrder(*s);
  if (!st) {
    s->failure = st.error();
    s->syntheses.clear();  // the syntheses still under way are of no use now
  }
  s->played.put(std::move(st));
}

}  // namespace

SpokenPieces::SpokenPieces(const DialogueContext& ctx, asio::any_io_executor loop)
    : state_(std::make_shared<State>(ctx, std::move(loop))) {}

// The syntheses go with the state, once the playing coroutine has ended.
SpokenPieces::~SpokenPieces() { state_->tasks.cancel(); }

void SpokenPieces::prepare() {
  if (!state_->failure) state_->player.prepare();
}

void SpokenPieces::say(std::string piece) {
  State& s = *state_;
  if (s.failure) return;
  s.syntheses.push_back(std::make_unique<SpeechStream>(s.ctx.cfg, s.ctx.client, s.loop, piece));
  if (!s.playing) {
    s.playing = true;
    s.player.prepare();  // its start-up overlaps the first synthesis
    s.tasks.start(play(state_));
  }
  s.changed.notify();
}

Task<Status> SpokenPieces::finish() {
  const auto s = state_;
  s->closed = true;
  s->changed.notify();
  if (!s->playing) {
    s->player.stop();  // prepared for pieces that never came
    co_return Status{};
  }
  if (co_await cancelled()) co_return Error::cancelled();
  co_return co_await s->played.take();
}

Task<void> SpokenPieces::stop() {
  const auto s = state_;
  // Silent at once, wherever the playing coroutine is; it ends at its next wait.
  s->player.silence();
  co_await s->tasks.stop();
  s->syntheses.clear();
  s->player.stop();
}

}  // namespace tamiro
