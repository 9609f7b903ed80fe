// Playing a WAV file through ffplay to the default output. A coroutine on the loop: it ends
// when the player has ended, or after 120 seconds, when the player is killed. The player is
// killed and reaped on every way out, also when the coroutine is abandoned.
#pragma once

#include <chrono>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// A spoken answer longer than this is cut off.
inline constexpr std::chrono::milliseconds kPlaybackLimit{120'000};

// `wav` must stay valid until the playback has ended. `limit` is shortened only by tests.
Task<Status> playAudio(std::string_view wav, std::chrono::milliseconds limit = kPlaybackLimit);

}  // namespace tamiro
