// The answer loop: one question in, the companion's reply out (chat, history, speech).
// Runs on the session's worker; blocks on the world add-on, the model service and playback.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace tamiro {

class Session;

Status answer(Session& session, std::string_view question);

}  // namespace tamiro
