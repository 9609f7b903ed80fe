// Microphone capture: ffmpeg records the PulseAudio default source as 16 kHz mono 16-bit PCM
// and the capture loop hands it on in whole 100-millisecond frames. One capture at a time in
// the whole process: `recordMu` is only ever tried, so a second capture fails at once.
//
// `capturePCM` blocks its calling thread (the audio loop or a session's worker) until the
// consumer says stop, the stop token or the deadline ends it, or the recorder fails. The
// recorder process has been killed and reaped before the lock is free again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tamiro {

// Guards the microphone; only ever try_lock'ed, never waited for.
extern std::mutex recordMu;

inline constexpr const char* kRecordingBusy = "запись уже идёт";
inline constexpr const char* kRecorderProgram = "ffmpeg";

using CaptureClock = std::chrono::steady_clock;
// Takes one frame (kFrameBytes); true to go on. The view is of one buffer reused for every
// frame: copy what you keep.
using FrameConsumer = std::function<bool(std::string_view frame)>;

// Records until `consume` returns false, `stop` ends or `deadline` passes (each a normal end:
// no error; a partial frame at that moment is dropped). Fails with kRecordingBusy when another
// capture runs, with the start error when ffmpeg cannot run, with "EOF" or "unexpected EOF"
// when the recorder ends by itself (between or inside a frame), or with a read error.
Status capturePCM(std::stop_token stop, std::optional<CaptureClock::time_point> deadline,
                  const FrameConsumer& consume);

struct Recording {
  std::string wav;  // a whole WAV file, the 44-byte header alone when nothing was captured
  Status status;    // the capture's outcome; none when it ran its full time
};

// Records for `duration`, tied to nothing else (no session, no stop token), and frames the
// sound as WAV whatever the capture returned.
Recording recordAudio(std::chrono::milliseconds duration);

}  // namespace tamiro
