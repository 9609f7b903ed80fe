// The status page's check of the three model services, as -check makes it but service by
// service, so that each one's result is seen (a failing chat service does not hide the other
// two), and without keeping the greeting as a file. Recognition is tried on the synthesized
// greeting, so it waits for a synthesis that worked.
//
// On the loop; waits on the three calls in turn, each bounded by the HTTP client's limit. Each
// result becomes the state "check.chat", "check.synthesis" or "check.recognition" of `events`.
#pragma once

#include "util/coro.hpp"

namespace tamiro {

struct Config;
class HttpClient;
class StatusEvents;

inline constexpr const char* kRecognitionNeedsSynthesis = "not tried: it listens to the synthesized greeting";

Task<void> checkServices(const Config& cfg, const HttpClient& client, StatusEvents& events);

}  // namespace tamiro
