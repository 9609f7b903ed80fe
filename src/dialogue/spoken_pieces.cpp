#include "dialogue/spoken_pieces.hpp"

#include <optional>
#include <vector>

#include "dialogue/companion.hpp"
#include "services/speech.hpp"
#include "util/task_group.hpp"
#include "util/wakeup.hpp"
#include "voice/piece_player.hpp"

namespace tamiro {

namespace asio = boost::asio;

// Shared by the answer and the coroutines of its speech, which may end after it.
struct SpokenPieces::State {
  State(const DialogueContext& c, asio::any_io_executor ex) : ctx(c), loop(ex), player(ex), played(ex), tasks(ex) {}

  const DialogueContext& ctx;
  asio::any_io_executor loop;
  std::vector<std::shared_ptr<Slot<Result<std::string>>>> wavs;  // in the order told
  std::size_t next = 0;         // the first piece not yet handed to the player
  bool closed = false;          // no more pieces come
  bool playing = false;         // the playing coroutine runs
  std::optional<Error> failure;
  Wakeup changed;               // a piece was told, or the last one
  PiecePlayer player;
  Slot<Status> played;          // the playing coroutine's end
  TaskGroup tasks;              // the syntheses and the playing; last, so it goes first
};

namespace {

Task<void> synthesizeInto(std::shared_ptr<SpokenPieces::State> s, std::shared_ptr<Slot<Result<std::string>>> wav,
                          std::string text) {
  wav->put(co_await synthesize(s->ctx.cfg, s->ctx.client, text));
}

Task<Status> playInOrder(SpokenPieces::State& s) {
  for (;;) {
    if (s.next < s.wavs.size()) {
      const auto slot = s.wavs[s.next++];
      auto wav = co_await slot->take();
      if (!wav) co_return wav.error();
      if (Status st = co_await s.player.add(*wav); !st) co_return st;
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
    s->tasks.cancel();  // the syntheses still under way are of no use now
  }
  s->played.put(std::move(st));
}

}  // namespace

SpokenPieces::SpokenPieces(const DialogueContext& ctx, asio::any_io_executor loop)
    : state_(std::make_shared<State>(ctx, std::move(loop))) {}

SpokenPieces::~SpokenPieces() { state_->tasks.cancel(); }

void SpokenPieces::say(std::string piece) {
  State& s = *state_;
  if (s.failure) return;
  s.wavs.push_back(std::make_shared<Slot<Result<std::string>>>(s.loop));
  s.tasks.start(synthesizeInto(state_, s.wavs.back(), std::move(piece)));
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
  if (!s->playing) co_return Status{};
  if (co_await cancelled()) co_return Error::cancelled();
  co_return co_await s->played.take();
}

Task<void> SpokenPieces::stop() {
  const auto s = state_;
  co_await s->tasks.stop();
  s->player.stop();
}

}  // namespace tamiro
