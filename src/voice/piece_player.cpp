#include "voice/piece_player.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <vector>

#include "util/time_limit.hpp"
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

std::chrono::milliseconds until(std::chrono::steady_clock::time_point at) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

Task<Status> writeAll(asio::writable_pipe& pipe, std::string_view bytes) {
  const auto [ec, written] = co_await asio::async_write(pipe, asio::buffer(bytes), kAsTuple);
  if (ec && ec != asio::error::broken_pipe) co_return Error(kPlayerWriteErrorPrefix + ec.message());
  if (ec) co_return Error(std::string());  // the player is gone; its exit status tells why
  co_return Status{};
}

}  // namespace

Task<Status> PiecePlayer::write(std::string_view bytes) {
  if (gone_) co_return Status{};
  auto written = co_await withinLimit(writeAll(player_->input(), bytes), until(deadline_));
  if (!written) co_return exitError(player_->kill());
  if (!*written && written->error().text.empty()) {
    gone_ = true;
    co_return Status{};
  }
  co_return std::move(*written);
}

Status PiecePlayer::start() {
  auto started = ChildProcess::start(ex_, kPlayerProgram, pieceArgs(), ChildStreams{.feedStdin = true});
  if (!started) return started.error();
  player_.emplace(std::move(*started));
  deadline_ = std::chrono::steady_clock::now() + limit_;
  gone_ = false;
  fed_ = false;
  return {};
}

void PiecePlayer::prepare() {
  if (!player_) (void)start();  // a failure to start shows again at the first piece
}

void PiecePlayer::drop() {
  if (!player_) return;
  (void)player_->kill();
  player_.reset();
}

Task<Status> PiecePlayer::add(std::string_view wav) {
  if (wav.size() < kWAVHeaderBytes) co_return Error(kEmptyWAV);
  const auto parts = splitWAV(wav);
  if (!parts && player_ && !fed_) drop();  // prepared for nothing
  if (player_ && fed_ && (!parts || parts->format != format_)) {
    if (Status st = co_await finish(); !st) co_return st;
  }
  if (!parts) co_return co_await playAudio(wav, limit_);
  if (!player_) {
    if (Status st = start(); !st) co_return st;
  }
  if (!fed_) {
    fed_ = true;
    format_ = std::string(parts->format);
    if (Status st = co_await write(streamHeader(format_)); !st) co_return st;
  }
  co_return co_await write(parts->pcm);
}

Task<Status> PiecePlayer::finish() {
  if (!player_) co_return Status{};
  if (!fed_) {
    drop();
    co_return Status{};
  }
  player_->closeInput();
  auto status = co_await withinLimit(player_->exited(), until(deadline_));
  Status outcome;
  if (!status || !*status) outcome = exitError(player_->kill());
  else outcome = exitError(**status);
  player_.reset();
  co_return outcome;
}

}  // namespace tamiro
