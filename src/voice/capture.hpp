// Microphone capture: ffmpeg records the PulseAudio default source as 16 kHz mono 16-bit PCM
// and the capture hands it on in whole 100-millisecond frames as they arrive. One capture at a
// time in the whole process: a second one fails at once instead of waiting for the microphone.
//
// A coroutine on the loop. It ends when the consumer says stop, when its time limit passes,
// when the awaiting coroutine is cancelled (the session's or the process's end), or when the
// recorder fails. The recorder process has been killed and reaped before the microphone is
// free again, on every way out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/coro.hpp"
#include "util/result.hpp"

namespace tamiro {

// The microphone, held for as long as this lives. Loop thread only.
class MicrophoneClaim {
 public:
  // The claim, or none while another one lives.
  static std::optional<MicrophoneClaim> take();
  MicrophoneClaim(MicrophoneClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  MicrophoneClaim& operator=(MicrophoneClaim&&) = delete;
  ~MicrophoneClaim();

 private:
  MicrophoneClaim() = default;
  bool held_ = true;
};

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
