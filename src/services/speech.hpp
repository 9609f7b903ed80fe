// The two speech services: synthesis (text to WAV) and recognition (WAV to text). Both block
// their caller for up to the HTTP client's limit; safe from several threads at once.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

struct Config;
class HttpClient;

Result<std::string> synthesize(const Config& cfg, const HttpClient& client, std::string_view text);
Result<std::string> transcribe(const Config& cfg, const HttpClient& client, std::string_view wav);

}  // namespace tamiro
