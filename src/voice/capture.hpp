// Microphone capture: ffmpeg records the PulseAudio default source as 16 kHz mono 16-bit PCM
// and the capture hands it on in whole 100-millisecond frames as they arrive. One capture at a
// time in the whole process: `recordMu` is only ever tried, so a second capture fails at once.
//
// A coroutine on the loop. It ends when the consumer says stop, when its time limit passes,
// when the awaiting coroutine is cancelled (the session's or the process's end), or when the
// recorder fails. The recorder process has been killed and reaped before the microphone is
// free again, on every way out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// A lock that is only ever tried: whoever finds it held gives up at once. Any thread may try
// it (the holder is a coroutine, which may be abandoned on another thread than the one it took
// the lock on), which a std::mutex would not allow.
class TryOnlyMutex {
 public:
  bool try_lock() noexcept { return !held_.test_and_set(std::memory_order_acquire); }
  void unlock() noexcept { held_.clear(std::memory_order_release); }

 private:
  std::atomic_flag held_;
};

// Guards the microphone.
extern TryOnlyMutex recordMu;

inline constexpr const char* kRecordingBusy = "запись уже идёт";
inline constexpr const char* kRecorderProgram = "ffmpeg";

// Takes one frame (kFrameBytes); true to go on. The view is of one buffer reused for every
// frame: copy what you keep.
using FrameConsumer = std::function<bool(std::string_view frame)>;

// Records until `consume` returns false, `limit` has passed or the awaiting coroutine is
// cancelled (each a normal end: no error; a partial frame at that moment is dropped). Fails
// with kRecordingBusy when another capture runs, with the start error when ffmpeg cannot run,
// with "EOF" or "unexpected EOF" when the recorder ends by itself (between or inside a frame),
// or with a read error.
Task<Status> capturePCM(std::chrono::milliseconds limit, const FrameConsumer& consume);

struct Recording {
  std::string wav;  // a whole WAV file, the 44-byte header alone when nothing was captured
  Status status;    // the capture's outcome; none when it ran its full time
};

// Records for `duration` and frames the sound as WAV whatever the capture returned.
Task<Recording> recordAudio(std::chrono::milliseconds duration);

}  // namespace tamiro
