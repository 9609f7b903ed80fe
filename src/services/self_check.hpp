// The -check mode: one round trip through the chat, synthesis and recognition services without
// a game, keeping the synthesized greeting as test-voice.wav beside the configuration file.
//
// A coroutine on the HTTP client's loop: it waits on the three service calls in turn (each
// bounded only by the client's time limit) and blocks on the file write, which is small.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

struct Config;
class HttpClient;

inline constexpr const char* kMissingChoices = "LLM response missing choices";
inline constexpr const char* kNotWAV = "TTS did not return WAV";
inline constexpr const char* kEmptyTranscript = "STT returned empty text";
inline constexpr const char* kRoundTripVerified = "API round-trip verified";
inline constexpr const char* kTestVoiceFile = "test-voice.wav";
// The three checks, one service each, with the outcomes in the words above: the chat service
// answers a one-word question with a chat completion; the synthesis service makes WAV audio of
// a greeting (that audio); the recognition service hears some text in `wav`.
Task<Status> checkChat(const Config& cfg, const HttpClient& client);
Task<Result<std::string>> checkSynthesis(const Config& cfg, const HttpClient& client);
Task<Status> checkRecognition(const Config& cfg, const HttpClient& client, std::string_view wav);

// Told each service's outcome as the check reaches it: "chat", "synthesis", "recognition".
using CheckProgress = std::function<void(std::string_view service, const Status& outcome)>;

// The three checks in turn, recognition on the synthesized greeting; stops at the first failure and returns
// its error (the service client's unchanged, or one of the three texts above). After all three
// pass it logs kRoundTripVerified and writes the audio to kTestVoiceFile in `dir` (0600 when
// created, truncated when it exists); the write's error is the result.
Task<Status> checkAPIs(const Config& cfg, const HttpClient& client, const std::string& dir,
                       CheckProgress progress = {});

}  // namespace tamiro
