// The two speech services: synthesis (text to WAV) and recognition (WAV to text). Coroutines
// on the HTTP client's loop, each waiting at most the client's limit; any number may run at
// once. `text` and `wav` must live until the call has ended.
#pragma once

#include <string>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

struct Config;
class HttpClient;

// The JSON body of a synthesis request for `text`.
std::string synthesisBody(const Config& cfg, std::string_view text);
Task<Result<std::string>> synthesize(const Config& cfg, const HttpClient& client, std::string_view text);
Task<Result<std::string>> transcribe(const Config& cfg, const HttpClient& client, std::string_view wav);

}  // namespace tamiro
