#include "voice/piece_player.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "voice/wav.hpp"
#include "voice/wav_stream.hpp"

namespace tamiro {
namespace {

namespace asio = boost::asio;

// The player's arguments with a probe as short as it can be: the input stays open between
// pieces, and ffplay would otherwise wait for far more than the first piece (its probe reads up
// to 5 MB) before it starts to play. A WAV header says all the probe needs.
const std::vector<std::string>& pieceArgs() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> a = playerArgs();
    const auto input = std::find(a.begin(), a.end(), "-i");
    a.insert(input, {"-probesize", "32", "-analyzeduration", "0"});
    return a;
  }();
  return args;
}

// Whether the player took all of `bytes`: false when it stopped reading first.
Task<Result<bool>> writeAll(asio::writable_pipe& pipe, std::string_view bytes) {
  const auto [ec, written] = co_await asio::async_write(pipe, asio::buffer(bytes), kAsTuple);
  if (ec == asio::error::broken_pipe) co_return false;
  if (ec == asio::error::operation_aborted) co_return Error::cancelled();
  if (ec) co_return Error(ErrorKind::transport, kPlayerWriteErrorPrefix + ec.message());
  co_return true;
}

}  // namespace

Task<Status> PiecePlayer::write(std::string_view bytes) {
  if (gone_) co_return Status{};
  // A stop that came between two waits is heard by none; a write to a player that reads
  // slowly would keep the stopped caller waiting.
  if (co_await cancelled()) co_return Error::cancelled();
  auto written = co_await writeAll(player_->input(), bytes);
  if (timedOut_) co_return exitError(player_->kill());
  if (!written) co_return written.error();
  gone_ = !*written;  // its exit status tells why
  co_return Status{};
}

Status PiecePlayer::start() {
  auto started = ChildProcess::start(ex_, kPlayerProgram, pieceArgs(), ChildStreams{.feedStdin = true});
  if (!started) return started.error();
  player_.emplace(std::move(*started));
  timedOut_ = false;
  // Killing the player ends whatever waits on it: a write, or the wait for its exit.
  limits_.watch(playing_, std::chrono::steady_clock::now() + limit_, [this] {
    timedOut_ = true;
    (void)player_->kill();
  });
  gone_ = false;
  fed_ = false;
  return {};
}

void PiecePlayer::prepare() {
  if (!player_) (void)start();  // a failure to start shows again at the first piece
}

void PiecePlayer::silence() {
  if (player_) (void)player_->kill();
}

void PiecePlayer::stop() {
  if (!player_) return;
  playing_.cancel();
  (void)player_->kill();
  player_.reset();
}

Task<Status> PiecePlayer::add(std::string_view wav) {
  if (wav.size() < kWAVHeaderBytes) co_return Error(kEmptyWAV);
  const auto parts = splitWAV(wav);
  if (!parts) {
    if (player_ && !fed_) stop();  // prepared for nothing
    if (player_ && fed_) {
      if (Status st = co_await finish(); !st) co_return st;
    }
    co_return co_await playAudio(wav, limit_);
  }
  if (Status st = co_await open(parts->format); !st) co_return st;
  co_return co_await addSamples(parts->pcm);
}

Task<Status> PiecePlayer::open(std::string_view format) {
  if (player_ && fed_ && format != format_) {
    if (Status st = co_await finish(); !st) co_return st;
  }
  if (!player_) {
    if (Status st = start(); !st) co_return st;
  }
  if (!fed_) {
    fed_ = true;
    format_ = std::string(format);
    if (Status st = co_await write(streamHeader(format_)); !st) co_return st;
  }
  co_return Status{};
}

Task<Status> PiecePlayer::addSamples(std::string_view pcm) {
  if (!player_) co_return Status{};  // nothing was opened
  const std::string samples = streamSamples(format_, pcm);
  co_return co_await write(samples);
}

Task<Status> PiecePlayer::finish() {
  if (!player_) co_return Status{};
  if (!fed_) {
    stop();
    co_return Status{};
  }
  player_->closeInput();
  // Stopped already: nothing more is heard, and the end of what was fed is not waited for.
  if (co_await cancelled()) {
    stop();
    co_return Error::cancelled();
  }
  const auto status = co_await player_->exited();
  // Cancelled, or killed at the limit: what killing it gives.
  const Status outcome = exitError(timedOut_ || !status ? player_->kill() : *status);
  playing_.cancel();
  player_.reset();
  co_return outcome;
}

}  // namespace tamiro
