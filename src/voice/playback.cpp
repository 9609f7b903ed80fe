#include "voice/playback.hpp"

#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/time_limit.hpp"
#include "voice/child_process.hpp"
#include "voice/wav.hpp"

namespace tamiro {
namespace {

namespace asio = boost::asio;

// Feeds `wav` to the player and waits for it to end; its outcome. The player may stop reading
// at any time (it ended, or it has enough queued and plays on): a closed pipe ends the feed
// without an error, since the player's exit status tells how playback went. Cancelled, it
// returns at once and leaves the player to its owner.
Task<Status> feedAndWait(ChildProcess& player, std::string_view wav) {
  if (co_await cancelled()) co_return Status{};
  const auto [ec, written] = co_await asio::async_write(player.input(), asio::buffer(wav), kAsTuple);
  const bool stopped = co_await cancelled();
  if (ec == asio::error::operation_aborted || stopped) co_return Status{};
  std::optional<Error> writeError;
  if (ec && ec != asio::error::broken_pipe) writeError = Error(kPlayerWriteErrorPrefix + ec.message());
  player.closeInput();
  const std::optional<int> status = co_await player.exited();
  if (!status) co_return Status{};
  if (Status st = exitError(*status); !st) co_return st;
  if (writeError) co_return *writeError;
  co_return Status{};
}

}  // namespace

const std::vector<std::string>& playerArgs() {
  static const std::vector<std::string> args = {"-nodisp", "-autoexit", "-loglevel", "error", "-i", "pipe:0"};
  return args;
}

Task<Status> playAudio(std::string_view wav, std::chrono::milliseconds limit) {
  if (wav.size() < kWAVHeaderBytes) co_return Error(kEmptyWAV);
  // The feed below runs under a cancellation state of its own, which knows nothing of a stop
  // that came before it started.
  if (co_await cancelled()) co_return Error::cancelled();
  const auto ex = co_await asio::this_coro::executor;
  auto started = ChildProcess::start(ex, kPlayerProgram, playerArgs(), ChildStreams{.feedStdin = true});
  if (!started) co_return started.error();
  ChildProcess& player = *started;  // killed and reaped when `started` goes, on every way out

  auto played = co_await withinLimit(feedAndWait(player, wav), limit);
  if (played) co_return std::move(*played);
  co_return exitError(player.kill());
}

}  // namespace tamiro
