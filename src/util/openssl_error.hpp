// OpenSSL's own error texts as program errors. OpenSSL keeps its errors in a queue per thread;
// these helpers read and empty the calling thread's queue, so call them on the thread that made
// the failing call, right after it.
#pragma once

#include "util/result.hpp"

namespace tamiro {

// Empties the calling thread's error queue, so a later failure is not blamed on an old one.
void clearOpensslErrors();

// The newest error in the calling thread's queue as OpenSSL writes it, or `fallback` when the
// queue is empty (some OpenSSL calls fail without queuing a reason). Empties the queue.
Error opensslError(const char* fallback);

}  // namespace tamiro
