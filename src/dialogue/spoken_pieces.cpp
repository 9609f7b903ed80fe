#include "dialogue/spoken_pieces.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <list>
#include <optional>
#include <vector>

#include "dialogue/companion.hpp"
#include "services/speech.hpp"
#include "util/wakeup.hpp"
#include "voice/piece_player.hpp"

namespace tamiro {

namespace asio = boost::asio;

// Shared by the answer and the coroutines of its speech, which may end after it.
struct SpokenPieces::State {
  State(const DialogueContext& c, asio::any_io_executor ex) : ctx(c), loop(ex), player(ex), played(ex) {}

  // A coroutine of the speech, ended by its signal while it runs.
  struct Run {
    asio::cancellation_signal stop;
    bool over = false;
  };

  void start(Task<void> task, Run& run) {
    asio::co_spawn(loop, std::move(task),
                   asio::bind_cancellation_slot(run.stop.slot(), [keep = self.lock()](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   }));
  }

  void stopAll() {
    for (auto& run : runs)
      if (!run.over) run.stop.emit(asio::cancellation_type::terminal);
  }

  const DialogueContext& ctx;
  asio::any_io_executor loop;
  std::weak_ptr<State> self;
  std::list<Run> runs;  // stable addresses: each coroutine marks its own end
  std::vector<std::shared_ptr<Slot<Result<std::string>>>> wavs;  // in the order told
  std::size_t next = 0;         // the first piece not yet handed to the player
  bool closed = false;          // no more pieces come
  bool playing = false;         // the playing coroutine runs
  std::optional<Error> failure;
  Wakeup changed;               // a piece was told, or the last one
  PiecePlayer player;
  Slot<Status> played;          // the playing coroutine's end
};

namespace {

Task<void> synthesizeInto(std::shared_ptr<SpokenPieces::State> s, std::shared_ptr<Slot<Result<std::string>>> wav,
                          std::string text, SpokenPieces::State::Run* run) {
  wav->put(co_await synthesize(s->ctx.cfg, s->ctx.client, text));
  run->over = true;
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
    if (!co_await s.changed.wait()) co_return Error(kCanceled);
  }
}

Task<void> play(std::shared_ptr<SpokenPieces::State> s, SpokenPieces::State::Run* run) {
  Status st = co_await playInOrder(*s);
  run->over = true;
  if (!st) {
    s->failure = st.error();
    s->stopAll();  // the syntheses still under way are of no use now
  }
  s->played.put(std::move(st));
}

}  // namespace

SpokenPieces::SpokenPieces(const DialogueContext& ctx, asio::any_io_executor loop)
    : state_(std::make_shared<State>(ctx, std::move(loop))) {
  state_->self = state_;
}

SpokenPieces::~SpokenPieces() { state_->stopAll(); }

void SpokenPieces::say(std::string piece) {
  State& s = *state_;
  if (s.failure) return;
  s.wavs.push_back(std::make_shared<Slot<Result<std::string>>>(s.loop));
  State::Run& synth = s.runs.emplace_back();
  s.start(synthesizeInto(state_, s.wavs.back(), std::move(piece), &synth), synth);
  if (!s.playing) {
    s.playing = true;
    s.player.prepare();  // its start-up overlaps the first synthesis
    State::Run& player = s.runs.emplace_back();
    s.start(play(state_, &player), player);
  }
  s.changed.notify();
}

Task<Status> SpokenPieces::finish() {
  const auto s = state_;
  s->closed = true;
  s->changed.notify();
  if (!s->playing) co_return Status{};
  co_return co_await s->played.take();
}

}  // namespace tamiro
