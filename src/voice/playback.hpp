// Playing a WAV file through ffplay to the default output. Blocks until playback ends (at most
// 120 seconds); safe from any thread.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace tamiro {

Status playAudio(std::string_view wav);

}  // namespace tamiro
