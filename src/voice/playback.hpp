// Playing a WAV file through ffplay to the default output. A coroutine on the loop: it ends
// when the player has ended, or after 120 seconds, when the player is killed. The player is
// killed and reaped on every way out, also when the coroutine is abandoned.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// How the player is run, also where it is fed in pieces (voice/piece_player.hpp).
inline constexpr const char* kPlayerProgram = "ffplay";
const std::vector<std::string>& playerArgs();
inline constexpr const char* kEmptyWAV = "empty WAV";
// How write errors name the pipe: the write end of a child's standard input.
inline constexpr const char* kPlayerWriteErrorPrefix = "write |1: ";

// A spoken answer longer than this is cut off.
inline constexpr std::chrono::milliseconds kPlaybackLimit{120'000};

// `wav` must stay valid until the playback has ended. `limit` is shortened only by tests.
Task<Status> playAudio(std::string_view wav, std::chrono::milliseconds limit = kPlaybackLimit);

}  // namespace tamiro
