// The audio loop: in wake-word mode, while a game session exists and nothing is busy, it keeps
// the microphone open in capture windows of at most 25 seconds, cuts the sound into
// utterances, has each transcribed and queues the words after the companion's name as a
// question of that session. Also the push-to-talk hook, which has nothing to watch on Linux.
//
// `startAudio` runs on a task of its own for the life of the process. It blocks in the
// capture (ended by the utterance, the window's deadline, the session's end, the busy flag
// seen at a frame, or `stop`), in the recognition call, which runs on the HTTP client's loop
// (bounded by the client's limit, or ended early by `stop`) and in its pauses (ended early by
// `stop`). It returns at once in mode "off", otherwise once
// `stop` has been requested.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tamiro {

struct Config;
class HttpClient;

// The game session the audio loop hears questions for.
struct VoiceListener {
  std::stop_token ended;                        // ends with the session
  std::function<void(std::string)> enqueue;     // queues a question; any thread, never waits
};

inline constexpr std::chrono::milliseconds kAudioPollInterval{100};
inline constexpr std::chrono::seconds kCaptureWindow{25};
inline constexpr std::chrono::seconds kCaptureErrorPause{3};
inline constexpr std::chrono::milliseconds kQueuedQuestionPause{300};

// `current` tells the session of the moment, if any; `busy` is the program's busy flag.
void startAudio(const Config& cfg, const HttpClient& client, const std::atomic<bool>& busy,
                const std::function<std::optional<VoiceListener>()>& current, std::stop_token stop);

// The place of a push-to-talk key watcher; Linux has none, so it returns at once.
void startConnectKey(const Config& cfg);

}  // namespace tamiro
