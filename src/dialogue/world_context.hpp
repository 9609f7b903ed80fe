// The world context: the add-on's reply to "context", of which the answer reads only the world's
// id (the rest goes into the prompt whole).
#pragma once

#include <string>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

class Companion;

// One "context" request to the add-on: its raw reply.
Task<Result<std::string>> fetchContext(Companion& companion);

// The "world_id" inside "result"; the decoding error when the reply does not read so.
Result<std::string> worldIDOf(std::string_view contextReply);

}  // namespace tamiro
