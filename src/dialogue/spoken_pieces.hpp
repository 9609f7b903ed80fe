// The speech of an answer told piece by piece: each piece is sent to the synthesis service as
// soon as it is told (one request per piece, as for a whole answer), and the pieces are played
// in the order told, whichever synthesis ends first, through one player fed without a stop
// (voice/piece_player.hpp), so that the next piece's synthesis runs while the one before plays.
// A piece's sound goes to the player as its synthesis arrives, not once the reply is whole. The
// first failure of a synthesis or of the player stops the rest of the speech; a synthesis that
// breaks off mid-way is heard as far as it came first.
//
// Lives on the loop, inside one answer, which awaits `finish` (or `stop`) before it lets go of the
// voice gate. Its coroutines are a task group of its own; destroyed before they end, it cancels
// them, and they drop their synthesis requests and kill the player as they go.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

struct DialogueContext;

class SpokenPieces {
 public:
  SpokenPieces(const DialogueContext& ctx, boost::asio::any_io_executor loop);
  ~SpokenPieces();
  SpokenPieces(const SpokenPieces&) = delete;
  SpokenPieces& operator=(const SpokenPieces&) = delete;

  // Starts the player before the first piece is told, so that it is ready when the first bytes
  // of that piece's synthesis come. Harmless when one runs.
  void prepare();
  // Starts the synthesis of the next piece; it plays after the pieces before it.
  void say(std::string piece);
  // No more pieces: waits until every piece has played, or the speech has failed; the first
  // failure.
  Task<Status> finish();
  // Stops the speech at once: the syntheses under way are dropped and the player is killed.
  // Returns once every coroutine of the speech has ended.
  Task<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamiro
