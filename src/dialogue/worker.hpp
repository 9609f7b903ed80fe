// A session's worker: the one consumer of its question queue. Runs on a task thread of its own
// until the session ends; questions still queued then are never answered.
#pragma once

#include <memory>
#include <string_view>

namespace tamiro {

class Session;

void startWorker(std::shared_ptr<Session> session);

}  // namespace tamiro
