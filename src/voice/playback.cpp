#include "voice/playback.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "util/deadline.hpp"
#include "util/fs.hpp"
#include "voice/child_process.hpp"
#include "voice/wav.hpp"

namespace tamiro {
namespace {

constexpr const char* kPlayerProgram = "ffplay";
const std::vector<std::string> kPlayerArgs = {"-nodisp", "-autoexit", "-loglevel", "error", "-i", "pipe:0"};
// A spoken answer longer than this is cut off.
constexpr std::chrono::seconds kPlaybackLimit{120};
constexpr const char* kEmptyWAV = "empty WAV";
// The pipe's name in write errors, as the write end of a child's standard input.
constexpr const char* kPipeName = "|1";

using Clock = ChildProcess::Clock;

// Writes all of `data` to the player's input before `deadline`. The player may stop reading
// at any time (it ended, or it has enough queued and plays on): a closed pipe ends the feed
// without an error, since the player's exit status tells how playback went. False when the
// deadline came first.
bool feed(int fd, std::string_view data, Clock::time_point deadline, std::optional<Error>& writeError) {
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return true;
    if (n < 0 && errno != EAGAIN) {
      writeError = fs::errnoError("write", kPipeName);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, pollTimeout(deadline));
  }
  return true;
}

}  // namespace

Status playAudio(std::string_view wav) {
  if (wav.size() < kWAVHeaderBytes) return Error(kEmptyWAV);
  const Clock::time_point deadline = Clock::now() + kPlaybackLimit;

  auto started = ChildProcess::start(kPlayerProgram, kPlayerArgs, ChildStreams{.feedStdin = true});
  if (!started) return started.error();
  ChildProcess& player = *started;  // killed and reaped when `started` goes, on every way out

  std::optional<Error> writeError;
  if (!feed(player.stdinFd(), wav, deadline, writeError)) return exitError(player.kill());
  player.closeStdin();
  const std::optional<int> status = player.wait(deadline);
  if (!status) return exitError(player.kill());
  if (Status st = exitError(*status); !st) return st;
  if (writeError) return *writeError;
  return {};
}

}  // namespace tamiro
