// tamiro-sim: the game and the world add-on in a terminal. It joins a running tamiro-native
// the way the game does, shows what the companion says, sends what the person types as the
// player's chat, and answers the add-on's requests from a small make-believe World.
//
// `--addon DIR` replaces the built-in add-on and World with the real world add-on in DIR (its
// compiled scripts in Node on a stand-in of the game, see sim/addon_process.hpp).
//
// "/ptt" presses the service's push-to-talk key on the X server (DISPLAY) and the next "/ptt" or
// empty line lets it go; "/ptt SECONDS" holds it that long, also as a line of a script.
//
// Two ways to run: interactive (lines from standard input), or `--script FILE`, which sends the
// file's lines one by one, waits for each answer and ends with status 0 only when every line
// got a real answer, so that it doubles as a smoke test of a configuration.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace tamiro::sim {

struct SimOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8765;
  std::string name = "Steve";
  bool plain = false;        // do not offer the encrypted subprotocol
  bool showBridge = false;   // print every add-on request and reply
  // The service tells answers in pieces (stream_answers): each line the companion says shows
  // the time since the player's last line, and a script takes an answer as whole only once its
  // pieces have stopped coming for kPieceSettle.
  bool pieces = false;
  std::string script;        // empty: interactive
  std::chrono::seconds timeout{180};  // per script line, and for the greeting
  std::string worldId = "sim-world";
  std::string addonDir;      // empty: the built-in add-on and World
  long pttKey = 119;         // the service's ptt_key, which "/ptt" presses (sim/ptt_press.hpp)
  bool help = false;
};

// How long a script waits after an answer's last piece for another, with --pieces.
inline constexpr std::chrono::milliseconds kPieceSettle{2000};

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Reads the command line (without the program name). Flags take one or two hyphens and their
// values as the next argument or after "=".
Result<SimOptions> parseSimArgs(const std::vector<std::string>& args);
std::string simUsage();

// Splits "HOST:PORT", also written "ws://HOST:PORT/ws" or "[::1]:PORT".
Status parseAddress(std::string_view text, SimOptions& options);

// Runs the simulator; returns the exit status.
int runSimulator(const SimOptions& options);

}  // namespace tamiro::sim
