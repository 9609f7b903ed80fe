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
// What the check asks the chat service, what it has synthesized, and the bytes a chat
// completion's reply must hold (searched for, not decoded).
inline constexpr std::string_view kCheckQuestion = "Ответь одним словом: привет";
inline constexpr std::string_view kCheckGreeting = "Привет! Я Тамиро.";
inline constexpr std::string_view kCheckChoicesMark = "choices";

// Whether synthesized audio is a WAV file: at least a header long, opening with "RIFF".
bool looksLikeWAV(std::string_view audio);

// Told each service's outcome as the check reaches it: "chat", "synthesis", "recognition".
using CheckProgress = std::function<void(std::string_view service, const Status& outcome)>;

// Chat, then synthesis, then recognition of that audio; stops at the first failure and returns
// its error (the service client's unchanged, or one of the three texts above). After all three
// pass it logs kRoundTripVerified and writes the audio to kTestVoiceFile in `dir` (0600 when
// created, truncated when it exists); the write's error is the result.
Task<Status> checkAPIs(const Config& cfg, const HttpClient& client, const std::string& dir,
                       CheckProgress progress = {});

}  // namespace tamiro
