// Playback of an answer that is spoken in pieces: one ffplay (run as `playAudio` runs it, with
// the shortest probe) fed the pieces' samples one after another as one WAV stream, so that
// nothing but the wait for a piece that is not there yet falls between two of them. A piece in
// another format than the one before it ends that player and starts another; a piece that is no
// readable WAV file is played alone by `playAudio` after those before it.
//
// A coroutine object on the loop, used by one coroutine at a time. Waits end when the player has
// taken the samples (`add`) or has played everything (`finish`), or at the playback limit,
// counted from each player's start, when the player is killed (which ends any wait on it). The
// player is killed and reaped on every way out, also when the object goes first.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"
#include "util/time_limit.hpp"
#include "voice/child_process.hpp"
#include "voice/playback.hpp"

namespace tamiro {

class PiecePlayer {
 public:
  explicit PiecePlayer(boost::asio::any_io_executor ex, std::chrono::milliseconds limit = kPlaybackLimit)
      : ex_(std::move(ex)), limit_(limit), limits_(ex_) {}

  // Starts a player before its first piece is there, so that its start-up overlaps the wait
  // for the piece. Harmless when one runs; a player that gets no piece is killed at `finish`.
  void prepare();
  // Hands the next piece to the player; returns once it has taken it, long before it is heard.
  // `wav` must stay valid until then.
  Task<Status> add(std::string_view wav);
  // The same for a piece whose samples come later, as its synthesis arrives: `format` is its
  // "fmt " chunk (voice/wav_stream.hpp), and `addSamples` hands on its samples, whole frames.
  Task<Status> open(std::string_view format);
  Task<Status> addSamples(std::string_view pcm);
  // No more pieces: waits until everything is played; the player's outcome.
  Task<Status> finish();
  // Kills the running player, if any, at once: nothing more of it is heard. Not while a
  // coroutine waits on the player.
  void stop();
  // Kills the running player at once, also while another coroutine waits on it: that wait ends
  // as at the playback limit. `stop` or `finish` lets go of it.
  void silence();

 private:
  Status start();
  Task<Status> write(std::string_view bytes);

  boost::asio::any_io_executor ex_;
  const std::chrono::milliseconds limit_;
  DeadlineSet limits_;                  // outlives the player and its watch
  std::optional<ChildProcess> player_;
  DeadlineSet::Watch playing_;          // the running player's limit
  std::string format_;  // the format chunk of the running player's stream
  bool timedOut_ = false;  // the running player was killed at its limit
  bool gone_ = false;  // the player stopped reading: its exit status tells why
  bool fed_ = false;   // the running player has its stream's header
};

}  // namespace tamiro
