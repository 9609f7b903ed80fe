// The audio loop: in wake-word mode, while a game session exists and the voice gate is open, it keeps
// the microphone open in capture windows of at most 25 seconds, cuts the sound into
// utterances, has each transcribed and queues the words after the companion's name as a
// question of that session; a stop word after the name ("стоп") is no question. With
// `barge_in`, it also listens while the companion answers (not while the listen command
// records): an utterance that names the companion stops the answer and becomes the next question
// (a stop word only stops it), and any other sound, the companion's own voice included, stops
// nothing. Push-to-talk has a file of its own (push_to_talk.hpp).
//
// `startAudio` is a coroutine on the loop for the life of the process. While there is nothing
// to hear it waits on the voice gate, which wakes it when a session becomes active or the gate
// is taken or let go. It waits on the recorder's frames (a capture ends with the
// utterance, the window, the session's end, or the gate taken), on the recognition call
// (bounded by the HTTP client's limit) and on its pauses (timers). It returns at once in mode
// "off", otherwise when it is cancelled (the end of the process).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "util/coro.hpp"

namespace tamiro {

struct Config;
class HttpClient;
class StatusEvents;
class VoiceGate;

// The game session the audio loop hears questions for. Loop thread only.
struct VoiceListener {
  std::function<bool()> ended;                // whether the session has ended
  std::function<Task<void>()> untilEnded;     // completes when the session ends (or is cancelled)
  std::function<void(std::string)> enqueue;   // queues a question; never waits
  std::function<bool()> interrupt;            // stops the answer under way; whether there was one
  std::function<bool()> answering;            // whether an answer runs (it holds the voice gate)
};

inline constexpr std::chrono::seconds kCaptureWindow{25};
inline constexpr std::chrono::seconds kCaptureErrorPause{3};
inline constexpr std::chrono::milliseconds kQueuedQuestionPause{300};

// What the audio loop works with; all of it outlives the loop.
struct AudioContext {
  const Config& cfg;
  const HttpClient& client;        // the recognition service
  VoiceGate& gate;                 // held while the companion answers; woken by a new session
  std::function<std::optional<VoiceListener>()> current;  // the session of the moment, if any
  std::chrono::milliseconds errorPause = kCaptureErrorPause;  // after a failed capture
  StatusEvents* events = nullptr;  // the status page's, when it is on
};

Task<void> startAudio(AudioContext ctx);

}  // namespace tamiro
